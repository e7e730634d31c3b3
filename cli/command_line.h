// The command line both programs share: --help and --version answer and end the program,
// anything else is refused, and no arguments at all means "run".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandelor::cli {

// The project's version, "0.5", as set in the top CMakeLists.txt.
std::string_view Version();

struct Program {
  std::string name;  // as the user types it: "vandelor"
  std::string help;  // the whole --help text
};

// What to do about a command line.
struct Answer {
  bool run = true;  // false: write `out` and `err`, then exit with `status`
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Exit status for a command line that cannot be used, as in GNU tools.
inline constexpr int kUsageError = 2;

// `args` are the arguments after the program's name. None: run. --help or --version: their
// text and status 0, whichever comes first. Anything else, anywhere: an error naming the first
// such argument and pointing to --help, status kUsageError.
Answer ReadCommandLine(const std::vector<std::string>& args, const Program& program);

// Whether the command line holds --help or --version.
bool AsksHelpOrVersion(const std::vector<std::string>& args);

// Writes the answer's texts to standard output and standard error; returns its status.
int Tell(const Answer& answer);

}  // namespace vandelor::cli
