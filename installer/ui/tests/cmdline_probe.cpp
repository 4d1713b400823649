// A shared library that carries its own copy of the command-line reader, so a
// test can ask what the reader decides when its code runs inside a library.
#include "UCMDLine.h"

#ifdef _WIN32
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBE_EXPORT bool ProbeInLibrary() {
  return ashveil::CodeRunsInSharedLibrary();
}
PROBE_EXPORT bool ProbeShowErrors() {
  return ashveil::TCommandLineReader().ShowErrors;
}
