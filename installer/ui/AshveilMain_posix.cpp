#include <string>
#include <vector>

#include "UNativeMain.h"

// The shell has split and unquoted the words already: they reach the option
// reader as words, never joined into one line that would be split again.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ashveil::NativeProgramMain(args);
}
