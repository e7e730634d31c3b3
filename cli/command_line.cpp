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

const std::vector<PassedOption>& QtOptions() {
  using V = PassedOption::Value;
  static const std::vector<PassedOption> options = {
      {"-platform", V::kNext},
      {"-platformpluginpath", V::kNext},
      {"-platformtheme", V::kNext},
      {"-plugin", V::kNext},
      {"-qwindowgeometry", V::kNext},
      {"-qwindowicon", V::kNext},
      {"-qwindowtitle", V::kNext},
      {"-reverse", V::kNone},
      {"-session", V::kNext},
      {"-qmljsdebugger", V::kJoined},
      {"-style", V::kNextOrJoined},
      {"-stylesheet", V::kNextOrJoined},
      {"-widgetcount", V::kNone},
      {"-display", V::kNext},
      {"-geometry", V::kNext},
      {"-title", V::kNext},
      {"-icon", V::kNext},
      {"-name", V::kNext},
      {"-visual", V::kNext},
      {"-nograb", V::kNone},
      {"-dograb", V::kNone},
      {"-testability", V::kNone},
  };
  return options;
}

namespace {

// The passed option `arg` names, and whether its value is joined to it; null when none.
const PassedOption* FindPassed(const Program& program, const std::string& arg, bool& joined) {
  // The toolkit reads "--name" as "-name".
  const std::string single = arg.rfind("--", 0) == 0 ? arg.substr(1) : arg;
  const auto equals = single.find('=');
  for (const PassedOption& option : program.passed) {
    using V = PassedOption::Value;
    joined = equals != std::string::npos && single.substr(0, equals) == option.name;
    if (joined && (option.value == V::kJoined || option.value == V::kNextOrJoined)) return &option;
    if (single == option.name && option.value != V::kJoined) {
      joined = false;
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

Answer ReadCommandLine(const std::vector<std::string>& args, const Program& program) {
  Answer answer;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool joined = false;
    if (const PassedOption* passed = FindPassed(program, arg, joined)) {
      if (joined || passed->value == PassedOption::Value::kNone) continue;
      // The toolkit would quietly drop a missing value; the user hears of it instead.
      if (i + 1 == args.size()) return UsageError(program, arg + " needs a value");
      ++i;
      continue;
    }
    if (std::find(program.flags.begin(), program.flags.end(), arg) != program.flags.end()) {
      answer.values[arg] = "";
      continue;
    }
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

int Tell(const Answer& answer) {
  std::fputs(answer.out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(answer.err.c_str(), stderr);
  return answer.status;
}

}  // namespace vandelor::cli
