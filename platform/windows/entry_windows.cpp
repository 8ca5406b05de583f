// The program's entry on this host. The C library's entry calls wmain with the
// command line as the user typed it (UTF-16); the program's main gets the same
// arguments as UTF-8, so that no character outside the ANSI code page becomes
// "?" (a wildcard to del, copy and ren) on its way to the interpreter.
//
// Linked only into the program (-municode): the test programs keep their own
// main.
#include <string>
#include <vector>

#include "platform/windows/host.h"

int main(int argc, char** argv);

extern "C" int wmain(int argc, wchar_t** wide_argv) {
  // The program keeps pointers into its arguments for the whole run.
  static std::vector<std::string> texts;
  static std::vector<char*> argv;
  texts.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) texts.push_back(pc::windows::utf8(wide_argv[i]));
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return main(argc, argv.data());
}
