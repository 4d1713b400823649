#include <string>
#include <vector>

#include "UCMDLine.h"
#include "UProgramStart.h"

// The reader parses one command-line text, as the Windows program gets it:
// the words are joined so that a value with blanks arrives quoted
// (--wot-path=/a b becomes --wot-path="/a b").
int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return ashveil::ProgramMain(argc > 1, ashveil::JoinCommandLineWords(words));
}
