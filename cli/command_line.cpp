#include "cli/command_line.h"

#include <cstdio>

namespace vandelor::cli {

std::string_view Version() {
  return VANDELOR_VERSION;
}

Answer ReadCommandLine(const std::vector<std::string>& args, const Program& program) {
  Answer answer;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "--version") {
      if (answer.run) {
        answer.run = false;
        answer.out =
            arg == "--help" ? program.help : program.name + " " + std::string(Version()) + "\n";
      }
      continue;
    }
    // An argument that is not understood wins over --help: a script that passes it has a
    // fault its author needs to see, not a help text with status 0.
    answer.run = false;
    answer.status = kUsageError;
    answer.out.clear();
    answer.err = program.name + ": unknown argument \"" + arg + "\"\nTry \"" + program.name +
                 " --help\" for what it accepts.\n";
    break;
  }
  return answer;
}

bool AsksHelpOrVersion(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "--version") return true;
  }
  return false;
}

int Tell(const Answer& answer) {
  std::fputs(answer.out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(answer.err.c_str(), stderr);
  return answer.status;
}

}  // namespace vandelor::cli
