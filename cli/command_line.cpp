#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>

namespace vandelor::cli {

std::string_view Version() {
  return VANDELOR_VERSION;
}

Answer UsageError(const Program& program, const std::string& what) {
  Answer answer;
  answer.run = false;
  answer.status = kUsageError;
  answer.err =
      program.name + ": " + what + "\nTry \"" + program.name + " --help\" for what it accepts.\n";
  return answer;
}

Answer ReadCommandLine(const std::vector<std::string>& args, const Program& program) {
  Answer answer;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (std::find(program.options.begin(), program.options.end(), name) != program.options.end()) {
      if (equals != std::string::npos) {
        answer.values[name] = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        answer.values[name] = args[++i];
      } else {
        return UsageError(program, name + " needs a value");
      }
      continue;
    }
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
    return UsageError(program, "unknown argument \"" + arg + "\"");
  }
  if (!answer.run) answer.values.clear();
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
