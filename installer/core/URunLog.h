// The run log: every run of the program (console, wizard, native) appends one
// block to a text file in the user's own application-data folder, so that a
// player has something to show when a run went wrong: time, program version,
// the options, the client and target folder, what each step removed or
// wrote, every message (also those --no-error hides) and the exit code.
//
// Windows: %LOCALAPPDATA%\Ashveil\Ashveil.log; natively
// $XDG_STATE_HOME/ashveil/ashveil.log or ~/.local/state/ashveil/ashveil.log.
// --log=FILE names another file. When the file passes kRunLogLimit, its older
// half goes.
//
// Every function here is safe to call from several threads and does nothing
// while no block has begun (tests of the run's parts write no log).
#pragma once

#include <cstdint>
#include <string>

namespace ashveil {

constexpr uint64_t kRunLogLimit = 1024 * 1024;

// The file the log goes to unless --log names another; empty when the
// system names no such folder.
std::string DefaultRunLogPath();

// Starts this run's block. Its lines are kept in memory until the file is
// known (UseRunLogFile) or the run ends.
void BeginRunLog(const std::string& program, const std::string& version, const std::string& options);
// The block goes to `path` (the default file when empty): what was kept so
// far is written there now. False, with the reason, when it cannot be written.
bool UseRunLogFile(const std::string& path, std::string* error = nullptr);
// One line of the block ("client: ...", "removed ..."). Every text that goes
// into the block (the options, these lines, the messages) is escaped as the
// messages are (ShortenForMessage, line by line): what comes from outside
// cannot steer a terminal that shows the log, nor forge its lines.
void RunLogLine(const std::string& text);
// A message of the run; `shown` false for one that the options hide.
void RunLogMessage(const std::string& text, bool shown);
// Ends the block with the exit code; it goes to the default file if no
// other was chosen.
void EndRunLog(int exitCode);
bool RunLogActive();
// The file the block goes to; empty until chosen.
std::string RunLogPath();

// The bound: a file larger than `limit` loses its older half, and a file of
// any size keeps at most its newest limit / 2 bytes (it then begins at a
// block, or at least a line, of what is kept). Only that part is read; the
// file is written whole with its mode kept; a link at the name is never
// followed.
void TrimRunLog(const std::string& path, uint64_t limit = kRunLogLimit);

// Platform parts: appends bytes to the file (made if missing; a link at its
// name fails), giving its size afterwards; and the local time as
// "YYYY-MM-DD hh:mm:ss +hhmm" (the date left out when `withDate` is false).
bool AppendToRunLogFile(const std::string& path, const std::string& bytes, uint64_t& sizeAfter,
                        std::string& error);
std::string LocalTimeText(bool withDate);
// Replaces the file with `bytes`: a new file beside it, made with the
// permission bits `mode` (natively; 0600 when 0), moved over it. A link at the
// name is replaced itself, never followed. False with the reason.
bool ReplaceRunLogFile(const std::string& path, const std::string& bytes, uint32_t mode, std::string& error);

}  // namespace ashveil
