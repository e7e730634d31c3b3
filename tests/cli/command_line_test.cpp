/*
 * Checks how both programs read their command line, first by calling ReadCommandLine on tables of
 * argument lists and then by running the built binaries through the shell. Each table row gives
 * the arguments and the expected answer: whether the program goes on to run, its status, and its
 * standard output and error. The process tests copy both binaries into a fresh temporary folder
 * and run them there with the display variables removed. This shows that --help, --version and
 * refusals need neither the toolkit nor a config.xml. SCOPED_TRACE names the arguments of the row
 * that failed.
 */
#include "cli/command_line.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vandelor::cli {
namespace {

// The help text must come back exactly, so the rows below compare Answer::out with kProgram.help;
// this program declares no options of its own.
const Program kProgram{"prog", "Usage: prog [--help | --version]\n"};

// One row for ReadCommandLine: `out` and `err` are compared whole, not searched.
struct Case {
  std::vector<std::string> args;
  bool run;
  int status;
  std::string out;
  std::string err;
};

// The exact two-line refusal, e.g. Unknown("-x") gives "prog: unknown argument \"-x\"\nTry \"prog
// --help\" for what it accepts.\n".
std::string Unknown(const std::string& arg) {
  return "prog: unknown argument \"" + arg + "\"\nTry \"prog --help\" for what it accepts.\n";
}

// The first of --help and --version decides the answer, yet every argument is still checked:
// "--help extra" is refused. With "--version -x -y" only the first unknown argument, -x, is named.
// An empty string is an argument too, and is refused.
TEST(ReadCommandLine, AnswersHelpAndVersionAndRefusesAnythingElse) {
  // Built from the CMake-defined version, so the expected --version line follows the build without
  // editing the test.
  const std::string version = std::string("prog ") + VANDELOR_CMAKE_VERSION + "\n";
  const std::vector<Case> cases = {
      {{}, true, 0, "", ""},
      {{"--help"}, false, 0, kProgram.help, ""},
      {{"--version"}, false, 0, version, ""},
      {{"--version", "--help"}, false, 0, version, ""},
      {{"--help", "--version"}, false, 0, kProgram.help, ""},
      {{"--bogus"}, false, kUsageError, "", Unknown("--bogus")},
      {{"config.xml"}, false, kUsageError, "", Unknown("config.xml")},
      {{"--help", "extra"}, false, kUsageError, "", Unknown("extra")},
      {{"--version", "-x", "-y"}, false, kUsageError, "", Unknown("-x")},
      {{"-h"}, false, kUsageError, "", Unknown("-h")},
      {{"--help=all"}, false, kUsageError, "", Unknown("--help=all")},
      {{"--VERSION"}, false, kUsageError, "", Unknown("--VERSION")},
      {{""}, false, kUsageError, "", Unknown("")},
  };
  for (const auto& c : cases) {
    std::string line;
    // Brackets keep each argument visible in the trace, so the empty argument shows as [] and not
    // as nothing.
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE("arguments " + line);
    const Answer a = ReadCommandLine(c.args, kProgram);
    EXPECT_EQ(a.run, c.run);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.out, c.out);
    EXPECT_EQ(a.err, c.err);
  }
}

// The third member of Program lists options that take a value, and the fifth lists flags that take
// none. A value comes from the next argument or from after "=" ("--size=" gives an empty value),
// and the last occurrence wins ("--size 1 --size=2" keeps 2). The next argument is taken whatever
// it is, even "--help". An option with nothing after it is a usage error, while "--size 5 --help"
// stops without one.
TEST(ReadCommandLine, TakesTheProgramsOptionsWithTheirValues) {
  const Program program{"prog", "help\n", {"--size"}, {}, {"--clear"}};
  struct OptionCase {
    std::vector<std::string> args;
    bool run;
    std::map<std::string, std::string> values;
    std::string err;
  };
  const std::vector<OptionCase> cases = {
      {{"--size", "5"}, true, {{"--size", "5"}}, ""},
      {{"--size=5"}, true, {{"--size", "5"}}, ""},
      {{"--size="}, true, {{"--size", ""}}, ""},
      {{"--size", "1", "--size=2"}, true, {{"--size", "2"}}, ""},
      {{"--size", "--help"}, true, {{"--size", "--help"}}, ""},
      {{"--size"}, false, {}, "prog: --size needs a value\nTry \"prog --help\""},
      {{"--size", "5", "--help"}, false, {}, ""},
      {{"--sizes", "5"}, false, {}, "unknown argument \"--sizes\""},
      {{"5"}, false, {}, "unknown argument \"5\""},
      // A flag takes no value: what follows it is an argument of its own.
      {{"--clear", "--size", "5"}, true, {{"--clear", ""}, {"--size", "5"}}, ""},
      {{"--size", "--clear"}, true, {{"--size", "--clear"}}, ""},
      {{"--clear=yes"}, false, {}, "unknown argument \"--clear=yes\""},
      {{"--clear", "yes"}, false, {}, "unknown argument \"yes\""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE("arguments " + line);
    const Answer a = ReadCommandLine(c.args, program);
    EXPECT_EQ(a.run, c.run);
    EXPECT_EQ(a.values, c.values);
    // Errors are matched as a part of the message, so only its gist is pinned. A row without an
    // error needs an empty err but leaves the status unchecked, because a --help answer also stops
    // the run.
    if (c.err.empty()) {
      EXPECT_EQ(a.err, "");
    } else {
      EXPECT_NE(a.err.find(c.err), std::string::npos) << a.err;
      EXPECT_EQ(a.status, kUsageError);
    }
  }
}

// The toolkit's options are let through with their values, in the forms the toolkit reads.
TEST(ReadCommandLine, LetsTheToolkitsOptionsThrough) {
  // QtOptions() goes in the fourth member, the toolkit's options, while the program has no options
  // of its own.
  const Program program{"prog", "help\n", {}, QtOptions()};
  const std::string version = std::string("prog ") + VANDELOR_CMAKE_VERSION + "\n";
  // A toolkit option may start with one dash or two. It takes "=" only where the toolkit does:
  // -style= and -stylesheet= are accepted, -platform=xcb is refused, and -qmljsdebugger is
  // accepted only with "=". A missing value beats an earlier answer: "--version -display" is a
  // usage error naming -display, not a version line. Names are matched exactly, so -Platform and
  // ---platform are unknown.
  const std::vector<Case> cases = {
      {{"-platform", "offscreen"}, true, 0, "", ""},
      {{"--platform", "offscreen"}, true, 0, "", ""},
      {{"-platform", "xcb:nograb", "-display", ":1", "-reverse"}, true, 0, "", ""},
      {{"-style", "Fusion", "-stylesheet=a.qss", "-style=Windows"}, true, 0, "", ""},
      {{"-qmljsdebugger=port:1234"}, true, 0, "", ""},
      {{"-platform", "offscreen", "--version"}, false, 0, version, ""},
      {{"--help", "-widgetcount"}, false, 0, "help\n", ""},
      // The value is taken whatever it looks like, as the toolkit takes it.
      {{"-platform", "--help"}, true, 0, "", ""},
      {{"-platform"},
       false,
       kUsageError,
       "",
       "prog: -platform needs a value\nTry \"prog --help\" for what it accepts.\n"},
      {{"--version", "-display"},
       false,
       kUsageError,
       "",
       "prog: -display needs a value\nTry \"prog --help\" for what it accepts.\n"},
      {{"-platform=xcb"}, false, kUsageError, "", Unknown("-platform=xcb")},
      {{"-qmljsdebugger", "port:1"}, false, kUsageError, "", Unknown("-qmljsdebugger")},
      {{"-platform", "offscreen", "extra"}, false, kUsageError, "", Unknown("extra")},
      {{"---platform", "offscreen"}, false, kUsageError, "", Unknown("---platform")},
      {{"-Platform", "offscreen"}, false, kUsageError, "", Unknown("-Platform")},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE("arguments " + line);
    const Answer a = ReadCommandLine(c.args, program);
    EXPECT_EQ(a.run, c.run);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.out, c.out);
    EXPECT_EQ(a.err, c.err);
  }
}

// Version() must give the same text that --version prints after the program's name.
TEST(ReadCommandLine, VersionIsTheOneSetInCMake) {
  EXPECT_EQ(Version(), VANDELOR_CMAKE_VERSION);
}

// The real programs, each hard-linked into a folder of its own, run with a given environment.
class BothPrograms : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX inside the string's own buffer, so `pattern` names the created
  // folder afterwards. Each binary gets the folder to itself, and --help names config.xml in that
  // folder (see the `config` rows). When a hard link fails, for example across file systems, the
  // binary is copied.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandelor-cli-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const auto& [from, name] :
         {std::pair{VANDELOR_BINARY, "vandelor"}, std::pair{VANDELOR_GUI_BINARY, "vandelor_gui"}}) {
      std::error_code e;
      std::filesystem::create_hard_link(from, dir_ / name, e);
      if (e) std::filesystem::copy_file(from, dir_ / name);
    }
  }
  // Errors are ignored so that failing to clean up never fails the test.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // status stays -1 when the shell did not exit normally, e.g. it was ended by a signal.
  struct Result {
    int status = -1;
    std::string out;
    std::string err;
  };

  // `env` goes before the program on an env(1) command line, e.g. "-u DISPLAY".
  Result Run(const std::string& env, const std::string& program, const std::string& args) {
    // Standard output and error go to files inside dir_ and are read back after the run. `env` and
    // `args` are pasted into the shell line without quotes, so the shell splits them on blanks:
    // "--write-memory 8" reaches the program as two arguments.
    const std::string out = (dir_ / "out.txt").string();
    const std::string err = (dir_ / "err.txt").string();
    // timeout stops the program after 60 s and sends SIGKILL 10 s later if it is still running, so
    // a program that hangs cannot hold up the suite.
    const std::string command = "cd '" + dir_.string() + "' && timeout -k 10 60 env " + env +
                                " ./" + program + " " + args + " >'" + out + "' 2>'" + err + "'";
    Result r;
    const int status = std::system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Read(out);
    r.err = Read(err);
    // timeout exits with 124 when it stopped the command, and a SIGKILL gives 128 + 9 = 137;
    // either way the note goes into err and fails the row.
    if (r.status == 124 || r.status == 137) r.err += "[" + program + " did not end within 60 s]\n";
    return r;
  }

  // A file that cannot be opened reads as empty.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Set in SetUp; holds both binaries, out.txt, err.txt and any config.xml a test writes.
  std::filesystem::path dir_;
};

// Without a display: --help and --version must not need the toolkit.
constexpr char kNoDisplay[] = "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";

// The two `_has` fields are searched for in the output, except that an empty one demands empty
// output.
struct ProcessCase {
  std::string env;
  std::string program;
  std::string args;
  int status;
  std::string out_has;  // empty: standard output must be empty
  std::string err_has;  // empty: standard error must be empty
};

// Exit statuses are 0 for an answer, 2 for a usage error and 1 when the target cannot start. The
// target checks values itself: --write-memory takes whole MiB from 16 to 1048576, so 8 is refused
// and 64 passes. --state-dir needs an absolute path. A value that passes lets the target go on to
// its config.xml, which is missing here, so it ends with status 1. The panel does not accept
// --write-memory.
TEST_F(BothPrograms, AnswerTheirCommandLine) {
  const std::string version = VANDELOR_CMAKE_VERSION;
  // The help text names the config file by its full path in the program's own folder.
  const std::string config = dir_.string() + "/config.xml";
  const std::vector<ProcessCase> cases = {
      {kNoDisplay, "vandelor", "--version", 0, "vandelor " + version + "\n", ""},
      {kNoDisplay, "vandelor", "--help", 0, config, ""},
      {kNoDisplay, "vandelor", "--verbose", 2, "",
       "vandelor: unknown argument \"--verbose\"\nTry \"vandelor --help\""},
      {kNoDisplay, "vandelor", "config.xml", 2, "", "unknown argument \"config.xml\""},
      {kNoDisplay, "vandelor", "--help", 0, "--write-memory MIB", ""},
      {kNoDisplay, "vandelor", "--write-memory", 2, "",
       "vandelor: --write-memory needs a value\nTry \"vandelor --help\""},
      {kNoDisplay, "vandelor", "--write-memory 8", 2, "",
       "vandelor: --write-memory takes a whole number of MiB from 16 to 1048576, not \"8\""},
      {kNoDisplay, "vandelor", "--write-memory=lots", 2, "", "not \"lots\""},
      // A good value: the target goes on to its (missing) config.xml.
      {kNoDisplay, "vandelor", "--write-memory 64", 1, "vandelor cannot start:", ""},
      {kNoDisplay, "vandelor", "--help", 0, "--state-dir DIR", ""},
      {kNoDisplay, "vandelor", "--state-dir", 2, "",
       "vandelor: --state-dir needs a value\nTry \"vandelor --help\""},
      {kNoDisplay, "vandelor", "--state-dir state", 2, "",
       "vandelor: --state-dir takes the absolute path of a folder, not \"state\""},
      {kNoDisplay, "vandelor", "--state-dir=/var/lib/vandelor", 1, "vandelor cannot start:", ""},
      {kNoDisplay, "vandelor_gui", "-platform offscreen --write-memory 64", 2, "",
       "unknown argument \"--write-memory\""},
      {kNoDisplay, "vandelor_gui", "--version", 0, "vandelor_gui " + version + "\n", ""},
      {kNoDisplay, "vandelor_gui", "--help", 0, config, ""},
      {kNoDisplay, "vandelor_gui", "--version --bogus", 2, "", "unknown argument \"--bogus\""},
      // The toolkit's own options still reach it: without -platform there is no display here.
      {kNoDisplay, "vandelor_gui", "-platform offscreen --bogus", 2, "",
       "vandelor_gui: unknown argument \"--bogus\"\nTry \"vandelor_gui --help\""},
      // Answered and refused before the toolkit starts, so without a display.
      {kNoDisplay, "vandelor_gui", "--bogus", 2, "",
       "vandelor_gui: unknown argument \"--bogus\"\nTry \"vandelor_gui --help\""},
      {kNoDisplay, "vandelor_gui", "-platform offscreen --version", 0,
       "vandelor_gui " + version + "\n", ""},
      {kNoDisplay, "vandelor_gui", "--platform xcb -display :99 -style=Fusion --help", 0, config,
       ""},
      {kNoDisplay, "vandelor_gui", "--help", 0, "-platform NAME", ""},
      {kNoDisplay, "vandelor_gui", "-reverse -platform", 2, "",
       "vandelor_gui: -platform needs a value"},
      {kNoDisplay, "vandelor_gui", "-display :0 config.xml", 2, "",
       "unknown argument \"config.xml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    const Result r = Run(c.env, c.program, c.args);
    // On a wrong status both outputs are printed, as they usually show why.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

// The command line is checked before the window exists: a broken config.xml beside the panel
// would otherwise open its error box first (and wait there for a user).
TEST_F(BothPrograms, ThePanelRefusesItsCommandLineBeforeReadingItsConfig) {
  // An unclosed root element makes the config.xml broken. No env changes are made here: -platform
  // offscreen is what lets the toolkit start, so a refusal with status 2, empty output and only
  // the usage message shows that the arguments were checked before the config was read.
  std::ofstream(dir_ / "config.xml") << "<root";
  const Result r = Run("", "vandelor_gui", "-platform offscreen --bogus");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vandelor_gui: unknown argument \"--bogus\"\nTry \"vandelor_gui --help\" for what it "
            "accepts.\n");
}

// With no arguments the target goes on, so the missing config.xml is reported on standard output
// with status 1, naming its path in the program's folder.
TEST_F(BothPrograms, TheTargetWithoutArgumentsStillReadsItsConfig) {
  const Result r = Run("", "vandelor", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("vandelor cannot start:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(dir_.string() + "/config.xml"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vandelor::cli
