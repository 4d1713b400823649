// The command-line reader on any text, as a raw process line and as the text
// after the program name, with and without the Windows quoting rules.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UCMDLine.h"

namespace {

void Declare(ashveil::TCommandLineReader& r) {
  r.ShowErrors = false;
  r.AddFlagOption("no-progress", "", false);
  r.AddFlagOption("no-error", "", false, 'e');
  r.AddFlagOption("remove-mods", "", false);
  r.AddFileOption("wot-path", "", "");
  r.AddFileOption("mods-path", "", "");
  r.AddIntegerOption("operational-mode", "", 1);
  r.AddStringOption("DPT-mod", "", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // file values look at the disk once per word
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int variant = 0; variant < 4; ++variant) {
    ashveil::TCommandLineReader r;
    Declare(r);
    r.AllowSlashPrefix = (variant & 1) != 0;
    r.AcceptQuotedOptions = (variant & 2) != 0;
    const bool ok = variant < 2 ? r.ParseText(text) : r.ParseRawCommandLine(text);
    FUZZ_ASSERT(ok == r.Parsed || !ok);
    if (ok) {
      r.GetStringValue("wot-path");
      r.GetIntegerValue("operational-mode");
      r.GetFlagValue("no-error");
    }
    r.OptionsHelpText();
  }
  return 0;
}
