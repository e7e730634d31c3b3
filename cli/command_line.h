// The command line both programs share: --help and --version answer and end the program,
// a program's own options take a value, anything else is refused, and no arguments at all
// means "run".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vandelor::cli {

// The project's version, "0.5", as set in the top CMakeLists.txt.
std::string_view Version();

// An option that belongs to a library the program hands its command line to (the panel's
// toolkit): let through unchecked, with its value, for that library to take.
struct PassedOption {
  enum class Value {
    kNone,          // "-name"
    kNext,          // "-name VALUE"
    kNextOrJoined,  // "-name VALUE" or "-name=VALUE"
    kJoined,        // "-name=VALUE" only
  };
  std::string name;  // "-platform"; "--platform" is taken too, as the toolkit does
  Value value = Value::kNone;
};

struct Program {
  std::string name;  // as the user types it: "vandelor"
  std::string help;  // the whole --help text
  // Options that take a value, as "--name VALUE" or "--name=VALUE"; the program checks it.
  std::vector<std::string> options = {};
  std::vector<PassedOption> passed = {};
  // Options that take no value ("--name"); a given one is in Answer::values with an empty value.
  std::vector<std::string> flags = {};
};

// The options Qt's application object takes out of the command line on Linux (its own, its
// widgets' and its X11 platform's, as Qt 6 documents them).
const std::vector<PassedOption>& QtOptions();

// What to do about a command line.
struct Answer {
  bool run = true;  // false: write `out` and `err`, then exit with `status`
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
  // The program's options that were given, by name ("--name"), the last one of each.
  std::map<std::string, std::string> values;
};

// Exit status for a command line that cannot be used, as in GNU tools.
inline constexpr int kUsageError = 2;

// The usage error for `what` ("--x needs a value"): the message and the pointer to --help.
Answer UsageError(const Program& program, const std::string& what);

// `args` are the arguments after the program's name. None, or only the program's options
// with their values and passed options: run. --help or --version: their text and status 0,
// whichever comes first. Anything else, anywhere, or an option without its value: an error naming
// the first such argument and pointing to --help, status kUsageError.
Answer ReadCommandLine(const std::vector<std::string>& args, const Program& program);

// Writes the answer's texts to standard output and standard error; returns its status.
int Tell(const Answer& answer);

}  // namespace vandelor::cli
