// "vandelor set-secrets" run as a user runs it, the secrets on standard input; then the target
// lets in only an initiator that knows them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "target_process.h"

namespace vandelor::iscsi::testing {
namespace {

// Both are distinct and longer than the 12-byte minimum the refusal cases check.
constexpr char kTargetSecret[] = "Target-Secret-4711";
constexpr char kInitiatorSecret[] = "Initiator-Secret-0815";

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps the set-id and sticky bits as well as the permissions; a failed stat gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The command with `input` as its standard input (from a file: never on a command line).
CommandResult SetSecrets(const TargetProcess& target, const std::string& arguments,
                         const std::string& input) {
  const std::string stdin_file = target.dir() + "/secrets.txt";
  WriteFile(stdin_file, input);
  const CommandResult r = RunCommand("'" + target.dir() + "/vandelor' set-secrets " + arguments +
                                     " < '" + stdin_file + "'");
  std::remove(stdin_file.c_str());
  return r;
}

// An empty secret logs in with no credentials, which a target with CHAP on must refuse.
std::string Ls(const TargetProcess& target, const std::string& secret) {
  const std::string credentials =
      secret.empty() ? "" : std::string(kAllowedIqn) + "%" + secret + "@";
  return std::string("iscsi-ls -s -i ") + kAllowedIqn + " 'iscsi://" + credentials +
         "127.0.0.1:" + std::to_string(target.port()) + "'";
}

TEST(SetSecretsProcess, TheTargetThenAsksForTheSecretsSet) {
  TargetProcess target;
  const std::string config = target.dir() + "/config.xml";
  // By hand, with a comment and a layout of its own, none of which the command may touch.
  std::string text = ReadFile(config);
  // The comment before <root, the single quotes and the line break between the two attributes must
  // all survive set-secrets unchanged.
  text.insert(text.find("<root"), "<!-- set up by hand -->\n");
  const std::string empty = R"(target_pwd="" initiator_pwd="")";
  text.replace(text.find(empty), empty.size(), "initiator_pwd=''\n      target_pwd=''");
  WriteFile(config, text);
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);

  // First line is target_pwd, second is initiator_pwd; giving both turns on mutual CHAP.
  auto r = SetSecrets(target, std::string("--host ") + kAllowedIqn,
                      std::string(kTargetSecret) + "\n" + kInitiatorSecret + "\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "set (mutual CHAP)")) << r.output;
  // The command's output must never echo a secret.
  EXPECT_FALSE(Contains(r.output, kTargetSecret)) << r.output;
  std::string expected = text;
  // 36 is the length of the replaced text: 16 for initiator_pwd='' plus the newline plus six
  // spaces plus 13 for target_pwd=''.
  expected.replace(expected.find("initiator_pwd=''\n      target_pwd=''"), 36,
                   std::string("initiator_pwd='") + kInitiatorSecret + "'\n      target_pwd='" +
                       kTargetSecret + "'");
  EXPECT_EQ(ReadFile(config), expected);
  // A file that was 0644 ends up 0600 once it holds secrets.
  EXPECT_EQ(ModeOf(config), 0600u);

  ASSERT_TRUE(target.Start()) << target.Console();
  EXPECT_TRUE(target.ConsoleShows("CHAP is on, mutual")) << target.Console();
  r = RunCommand(Ls(target, kTargetSecret));
  EXPECT_EQ(r.status, 0) << r.output << target.Console();
  EXPECT_TRUE(Contains(r.output, "Target:vandelor")) << r.output;
  r = RunCommand(Ls(target, ""));
  EXPECT_FALSE(Contains(r.output, "Target:vandelor")) << r.output;
  // Stopped so the next set-secrets edits a config the target is not serving.
  target.Stop(SIGTERM);

  // --clear turns CHAP off again; nothing is read from standard input.
  r = SetSecrets(target, std::string("--clear --host=") + kAllowedIqn, "");
  ASSERT_EQ(r.status, 0) << r.output;
  // Clearing must restore the hand-made text byte for byte, layout and comment included.
  EXPECT_EQ(ReadFile(config), text);
  ASSERT_TRUE(target.Start()) << target.Console();
  r = RunCommand(Ls(target, ""));
  EXPECT_TRUE(Contains(r.output, "Target:vandelor")) << r.output;
}

// What the target would refuse at start is refused here, and the file is left as it was.
TEST(SetSecretsProcess, RefusesWhatTheTargetWouldRefuse) {
  TargetProcess target;
  const std::string config = target.dir() + "/config.xml";
  const std::string before = ReadFile(config);
  // Status 1 is a refusal of the input or config content; status 2 is a usage error in the
  // arguments.
  const struct {
    std::string arguments, input, told;
    int status;
  } cases[] = {
      {std::string("--host ") + kAllowedIqn, "too-short\n", "shorter than 12 bytes", 1},
      {std::string("--host ") + kAllowedIqn, std::string(kTargetSecret) + "\n" + kTargetSecret,
       "are the same", 1},
      {std::string("--host ") + kAllowedIqn, "\n", "no target_pwd was given", 1},
      {std::string("--host ") + kAllowedIqn, "Secret-With-\x01-Control\n", "U+0001", 1},
      {std::string("--host ") + kAllowedIqn, "a-long-secret-1\nanother-one-22\nthird\n",
       "more than two lines", 1},
      {"--host iqn.nobody", std::string(kTargetSecret) + "\n",
       std::string("has no host named \"iqn.nobody\" (hosts there: \"") + kAllowedIqn + "\")", 1},
      {std::string("--host ") + kAllowedIqn + " --target other", "x\n",
       "has no target named \"other\" (targets there: \"vandelor\")", 1},
      {"", "x\n", "--host NAME is needed", 2},
      {std::string("--host ") + kAllowedIqn + " " + kTargetSecret, "",
       std::string("unknown argument \"") + kTargetSecret + "\"", 2},
  };
  for (const auto& c : cases) {
    const CommandResult r = SetSecrets(target, c.arguments, c.input);
    EXPECT_EQ(r.status, c.status) << c.told << ": " << r.output;
    EXPECT_TRUE(Contains(r.output, c.told)) << r.output;
    // Each refusal must leave config.xml exactly as it was before the loop.
    EXPECT_EQ(ReadFile(config), before) << c.told;
  }
}

}  // namespace
}  // namespace vandelor::iscsi::testing

namespace vandelor::iscsi::testing {
namespace {

// A terminal the command runs at, as a user types into it.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& argv) {
    // The child gets a new pseudo-terminal as its controlling terminal, and fd_ is the parent's
    // side of it.
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // A child still running is killed and reaped, so no process outlives the test.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  // Waits up to 10 s for the screen to show `text` after what an earlier call found.
  bool Shows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text, from_) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polls every 100 ms until the text appears or the 10 s pass.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // the program has ended
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t at = screen_.find(text, from_);
    if (at == std::string::npos) return false;
    // Moves past the match, so the next call only looks at newer output.
    from_ = at + text.size();
    return true;
  }
  void Type(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string screen_;
  std::size_t from_ = 0;
};

TEST(SetSecretsProcess, ATerminalDoesNotShowTheSecretsAsTheyAreTyped) {
  TargetProcess target;
  // The program runs at a terminal, so it prompts and reads the secrets from it rather than from a
  // file.
  Terminal terminal({target.dir() + "/vandelor", "set-secrets", "--host", kAllowedIqn});
  ASSERT_TRUE(terminal.started());
  for (const auto& [prompt, typed] :
       std::vector<std::pair<std::string, std::string>>{{"target_pwd for", kTargetSecret},
                                                        {"Again: ", kTargetSecret},
                                                        {"initiator_pwd for", kInitiatorSecret},
                                                        {"Again: ", kInitiatorSecret}}) {
    ASSERT_TRUE(terminal.Shows(prompt)) << terminal.screen();
    terminal.Type(typed + "\n");
  }
  EXPECT_TRUE(terminal.Shows("set (mutual CHAP)")) << terminal.screen();
  // Neither secret may appear on the screen, which also holds anything the terminal echoed back.
  EXPECT_FALSE(Contains(terminal.screen(), kTargetSecret)) << terminal.screen();
  EXPECT_FALSE(Contains(terminal.screen(), kInitiatorSecret)) << terminal.screen();
  const std::string written = ReadFile(target.dir() + "/config.xml");
  // The written file uses double quotes and the default attribute order, unlike the hand-made
  // layout of the earlier test.
  EXPECT_TRUE(Contains(written, std::string("target_pwd=\"") + kTargetSecret +
                                    "\" initiator_pwd=\"" + kInitiatorSecret + "\""))
      << written;
}

}  // namespace
}  // namespace vandelor::iscsi::testing
