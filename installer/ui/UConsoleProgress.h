// The progress display of the unattended run: a small tool window on Windows
// (TFConsoleProgress), one updating terminal line in the native Linux program.
#pragma once

#include <memory>
#include <string>

namespace ashveil {

// Where a step of the installation run writes its progress text.
class TProgressSink {
 public:
  virtual ~TProgressSink() = default;
  virtual void SetText(const std::string& text) = 0;
  // Handles pending window messages (a close request among them).
  virtual void ProcessMessages() = 0;
};

// The native program's stand-in for the progress window's close box: an
// interrupt, hang-up or termination signal asks the run to stop. Windows: no-op.
void InstallConsoleStopSignals();
// True once such a signal came; the run's wait turns it into StopRequested.
bool ConsoleStopSignalled();

class TFConsoleProgress : public TProgressSink {
 public:
  // copyText: the line of LCopy (version and notice), filled at creation.
  explicit TFConsoleProgress(const std::string& copyText);
  ~TFConsoleProgress() override;
  TFConsoleProgress(const TFConsoleProgress&) = delete;
  TFConsoleProgress& operator=(const TFConsoleProgress&) = delete;

  void Show();
  void Hide();
  bool Visible() const;
  void SetText(const std::string& text) override;
  void ProcessMessages() override;

  std::string ProgressText() const;  // what LProgress shows now
  std::string CopyText() const;      // what LCopy shows
  void* WindowHandle() const;        // the HWND on Windows; null elsewhere

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ashveil
