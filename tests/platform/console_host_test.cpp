// The tmux console host against a real tmux server of each test's own.
#include "platform/console_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandelor::platform::ConsoleWindow;
using vandelor::platform::KillProcess;
using vandelor::platform::TmuxArgument;
using vandelor::platform::TmuxConsoleHost;
using vandelor::platform::TmuxLiteral;

namespace {

std::string UniqueSocket() {
  static std::atomic<int> n{0};
  return "vt-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {  // up to 15 s on a loaded machine
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The processes this test program started and has not reaped, zombies included.
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A console program made of a shell script: it tells how it was started, then runs on.
const char* kReporter =
    "#!/bin/sh\n"
    "printf 'started as [%s] with %d arguments\\n' \"$0\" \"$#\"\n"
    "printf 'in [%s]\\n' \"$(pwd)\"\n"
    "exec sleep 600\n";

class TmuxHost : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vandelor-console-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    host_.KillServer();
    fs::remove_all(root_);
  }

  // Writes an executable program at dir/vandelor; returns its full path.
  std::string Program(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir);
    const fs::path path = dir / "vandelor";
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::optional<ConsoleWindow> WindowTitled(const std::string& title) {
    for (const ConsoleWindow& w : host_.Windows())
      if (w.title == title) return w;
    return std::nullopt;
  }

  std::string TextOf(const std::string& id) { return host_.Capture(id).value_or("<gone>"); }

  // What a tmux client of its own reads from the window, to hold the host's capture against.
  std::string Tmux(std::vector<std::string> command) {
    std::vector<std::string> argv = {"tmux", "-u", "-L", host_.socket_name(), "-f", "/dev/null"};
    argv.insert(argv.end(), command.begin(), command.end());
    return vandelor::platform::RunProgram(argv, {{"TMUX", "TMUX_PANE"}}).out;
  }
  bool ServerRuns() {
    const std::vector<std::string> argv = {"tmux", "-L",        host_.socket_name(),
                                           "-f",   "/dev/null", "list-sessions"};
    return vandelor::platform::RunProgram(argv, {{"TMUX", "TMUX_PANE"}}).exit_code == 0;
  }
  std::string DirectCapture(const std::string& id) {
    return Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", id});
  }
  std::string SizeOf(const std::string& id) {
    return Tmux({"display-message", "-p", "-t", id, "#{window_width}x#{window_height}"});
  }

  // Starts a program that prints `text` and waits; returns its window once `last` shows.
  std::string StartPrinting(const std::string& name, const std::string& text,
                            const std::string& last) {
    const fs::path dir = root_ / name;
    const fs::path file = root_ / (name + ".txt");
    std::ofstream(file) << text;
    const std::string program =
        Program(dir, "#!/bin/sh\ncat '" + file.string() + "'\nexec sleep 600\n");
    EXPECT_TRUE(host_.Start(program, dir.string() + "/").ok());
    const std::string id = WindowTitled(program).value_or(ConsoleWindow{}).id;
    EXPECT_TRUE(Eventually([&] { return TextOf(id).find(last) != std::string::npos; }))
        << TextOf(id);
    return id;
  }

  fs::path root_;
  TmuxConsoleHost host_{UniqueSocket()};
};

TEST_F(TmuxHost, StartsTheProgramInItsFolderAndShowsItsText) {
  const fs::path dir = root_ / "app";
  const std::string program = Program(dir, kReporter);
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());

  std::optional<ConsoleWindow> w = WindowTitled(program);
  ASSERT_TRUE(w);
  EXPECT_GT(w->owner, 0u);
  ASSERT_TRUE(Eventually([&] { return TextOf(w->id).find("in [") != std::string::npos; }))
      << TextOf(w->id);
  const std::string text = TextOf(w->id);
  EXPECT_NE(text.find("started as [" + program + "] with 0 arguments"), std::string::npos) << text;
  EXPECT_NE(text.find("in [" + dir.string() + "]\n"), std::string::npos) << text;
}

// Stop ends the program without asking the server, which may not answer then: the start
// tells which process it is.
TEST_F(TmuxHost, StartTellsTheProgramsProcess) {
  const fs::path dir = root_ / "app";
  const std::string program = Program(dir, kReporter);
  const auto started = host_.Start(program, dir.string() + "/");
  ASSERT_TRUE(started.ok()) << started.message;
  ASSERT_TRUE(started.process);
  std::optional<ConsoleWindow> w = WindowTitled(program);
  ASSERT_TRUE(w);
  EXPECT_EQ(started.process->pid, w->owner);
  EXPECT_EQ(vandelor::platform::IdentifyProcess(w->owner), started.process);

  EXPECT_TRUE(vandelor::platform::EndProcess(*started.process));
  ASSERT_TRUE(Eventually([&] {
    auto now = WindowTitled(program);
    return now && now->owner == 0;
  }));
  EXPECT_FALSE(vandelor::platform::EndProcess(*started.process));
}

TEST_F(TmuxHost, KillingTheOwnerLeavesADeadWindowWithItsText) {
  const fs::path dir = root_ / "app";
  const std::string program = Program(dir, kReporter);
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  std::optional<ConsoleWindow> w = WindowTitled(program);
  ASSERT_TRUE(w);
  ASSERT_TRUE(Eventually([&] { return TextOf(w->id).find("in [") != std::string::npos; }));

  EXPECT_TRUE(KillProcess(w->owner));
  ASSERT_TRUE(Eventually([&] {
    auto now = WindowTitled(program);
    return now && now->owner == 0;
  }));
  EXPECT_NE(TextOf(w->id).find("with 0 arguments"), std::string::npos);
  EXPECT_FALSE(KillProcess(WindowTitled(program)->owner));

  // Closing the last window ends the private server, and its history with it.
  host_.Close(w->id);
  EXPECT_TRUE(Eventually([&] {
    return vandelor::platform::RunProgram(
               {"tmux", "-L", host_.socket_name(), "-f", "/dev/null", "list-sessions"},
               {{"TMUX", "TMUX_PANE"}})
               .exit_code != 0;
  }));
}

TEST_F(TmuxHost, AHostilePathStartsThatFileAndNothingElse) {
  // Every folder name here means something to a shell or to tmux's own command language.
  const fs::path dir = root_ / "my images" / "it's \"quoted\"" / "a;touch pwned-semicolon;" /
                       "$(touch pwned-dollar) $HOME" / "#(touch pwned-hash) #{pane_pid} ##" /
                       "`touch pwned-tick`*?[x]" / "back\\slash {x} ends;";
  const std::string program = Program(dir, kReporter);
  const std::string directory = dir.string() + "/";
  ASSERT_TRUE(host_.Start(program, directory).ok());

  std::optional<ConsoleWindow> w = WindowTitled(program);
  ASSERT_TRUE(w) << "no window titled with the exact path";
  ASSERT_TRUE(Eventually([&] { return TextOf(w->id).find("in [") != std::string::npos; }))
      << TextOf(w->id);
  const std::string text = TextOf(w->id);
  EXPECT_NE(text.find("started as [" + program + "] with 0 arguments"), std::string::npos) << text;
  EXPECT_NE(text.find("in [" + dir.string() + "]\n"), std::string::npos) << text;

  std::this_thread::sleep_for(300ms);  // a stray job would have run by now
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos)
        << entry.path();
  for (const char* name : {"pwned-semicolon", "pwned-dollar", "pwned-hash", "pwned-tick"})
    EXPECT_FALSE(fs::exists(name)) << name;
}

TEST_F(TmuxHost, TitlesKeepLineBreaksTabsAndNonAsciiLetters) {
  const fs::path dir = root_ / "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC" / "two\nlines\tand tab";
  const std::string program = Program(dir, kReporter);
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  const auto windows = host_.Windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, program);
  EXPECT_GT(windows[0].owner, 0u);
}

struct RefusedCase {
  const char* name;
  int error;
};

class RefusedStart : public TmuxHost, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStart, TellsTheSystemReasonAndOpensNoWindow) {
  const fs::path dir = root_ / "app";
  fs::create_directories(dir);
  std::string program = (dir / "vandelor").string();
  const std::string kind = GetParam().name;
  if (kind == "not_executable") {
    std::ofstream(program) << kReporter;
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  } else if (kind == "folder") {
    fs::create_directories(program);
  } else if (kind == "below_a_file") {
    std::ofstream(dir / "file") << "x";
    program = (dir / "file" / "vandelor").string();
  }
  const auto result = host_.Start(program, dir.string() + "/");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, GetParam().error);
  EXPECT_EQ(result.message, std::strerror(GetParam().error));
  EXPECT_TRUE(host_.Windows().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedStart,
                         testing::Values(RefusedCase{"missing", ENOENT},
                                         RefusedCase{"not_executable", EACCES},
                                         RefusedCase{"folder", EACCES},
                                         RefusedCase{"below_a_file", ENOTDIR}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TmuxHost, AProgramThatEndsKeepsItsWindowUntilTheNextStartOfThatPath) {
  const fs::path dir = root_ / "app";
  // tmux may see a program end before it has read the program's last output from the terminal
  // and then drops it; like the target, which lingers a moment after its last words, these
  // programs give it that moment.
  const std::string program = Program(dir, "#!/bin/sh\necho 'last words'\nsleep 1\n");
  const fs::path other_dir = root_ / "other";
  const std::string other = Program(other_dir, "#!/bin/sh\necho 'other ended'\nsleep 1\n");
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  ASSERT_TRUE(host_.Start(other, other_dir.string() + "/").ok());

  ASSERT_TRUE(Eventually([&] {
    auto w = WindowTitled(program);
    return w && w->owner == 0;
  }));
  const std::string dead_id = WindowTitled(program)->id;
  // Only the program's own last words: tmux adds no line of its own to a dead window.
  // tmux may mark the pane dead a moment before it has read the program's last output.
  ASSERT_TRUE(Eventually([&] { return TextOf(dead_id).find("last words") != std::string::npos; }));
  const std::string text = TextOf(dead_id);
  EXPECT_EQ(text.substr(0, text.find_last_not_of('\n') + 1), "last words") << text;

  Program(dir, kReporter);
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  EXPECT_EQ(host_.Capture(dead_id), std::nullopt);
  int of_program = 0;
  for (const ConsoleWindow& w : host_.Windows()) of_program += w.title == program;
  EXPECT_EQ(of_program, 1);
  EXPECT_GT(WindowTitled(program)->owner, 0u);
  EXPECT_TRUE(WindowTitled(other)) << "another program's ended window was closed";
}

TEST_F(TmuxHost, CaptureHoldsTheHistoryAboveTheScreen) {
  const fs::path dir = root_ / "app";
  const std::string program =
      Program(dir,
              "#!/bin/sh\ni=1\nwhile [ $i -le 3000 ]; do echo \"line $i\"; i=$((i+1)); "
              "done\necho done\nexec sleep 600\n");
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  const std::string id = WindowTitled(program)->id;
  ASSERT_TRUE(Eventually([&] { return TextOf(id).find("done") != std::string::npos; }));
  const std::string text = TextOf(id);
  EXPECT_EQ(text.rfind("line 1\nline 2\n", 0), 0u) << text.substr(0, 100);
  EXPECT_NE(text.find("line 3000\ndone"), std::string::npos);
}

TEST_F(TmuxHost, LongLinesComeBackWhole) {
  const fs::path dir = root_ / "app";
  const std::string longline(300, 'z');
  const std::string program =
      Program(dir, "#!/bin/sh\necho '" + longline + "'\necho end\nexec sleep 600\n");
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  const std::string id = WindowTitled(program)->id;
  ASSERT_TRUE(Eventually([&] { return TextOf(id).find("end") != std::string::npos; }));
  EXPECT_EQ(TextOf(id).rfind(longline + "\nend\n", 0), 0u);
}

TEST_F(TmuxHost, AGoneWindowOrServerIsNoError) {
  EXPECT_TRUE(host_.Windows().empty());  // no server yet
  EXPECT_EQ(host_.Capture("@0"), std::nullopt);
  EXPECT_NO_THROW(host_.Close("@0"));

  const fs::path dir = root_ / "app";
  const std::string program = Program(dir, kReporter);
  ASSERT_TRUE(host_.Start(program, dir.string() + "/").ok());
  const std::string id = WindowTitled(program)->id;
  host_.Close(id);
  EXPECT_EQ(host_.Capture(id), std::nullopt);
  EXPECT_TRUE(host_.Windows().empty());
}

TEST_F(TmuxHost, WithoutTmuxTheStartSaysWhatIsMissing) {
  const fs::path dir = root_ / "app";
  const std::string program = Program(dir, kReporter);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", root_.c_str(), 1);
  const auto result = host_.Start(program, dir.string() + "/");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.message.find("tmux is not installed"), std::string::npos) << result.message;
}

TEST_F(TmuxHost, WindowsOfDifferentSessionsComeBackAsTmuxShowsThem) {
  const std::string a = StartPrinting("a", "first program\n", "first program");
  const std::string b = StartPrinting("b", "second program\n", "second program");
  ASSERT_NE(a, b);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(host_.Capture(a), DirectCapture(a));
    EXPECT_EQ(host_.Capture(b), DirectCapture(b));
  }
  EXPECT_EQ(TextOf(a).rfind("first program\n", 0), 0u);
  EXPECT_EQ(TextOf(b).rfind("second program\n", 0), 0u);
}

TEST_F(TmuxHost, TextThatLooksLikeTmuxRepliesComesBackUnchanged) {
  // Lines a control-mode client frames its replies with, and a reply's numbers of this very
  // second: the program can print anything.
  const std::string now = std::to_string(::time(nullptr));
  const std::string text = "%end 0 0 0\n%begin 1 2 3\ninside\n%error 1 2 3\n%begin " + now +
                           " 1 1\n%end " + now + " 2 1\n%exit\n%output %1 x\n" +
                           "vandelor-reply-0000\n%end\n%begin\nlast line\n";
  const std::string id = StartPrinting("app", text, "last line");
  const std::optional<std::string> captured = host_.Capture(id);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->rfind(text, 0), 0u) << *captured;
  EXPECT_EQ(*captured, DirectCapture(id));
  // And the next capture is not thrown off by it.
  EXPECT_EQ(host_.Capture(id), captured);
}

TEST_F(TmuxHost, ReadingAWindowLeavesItsSizeAlone) {
  const std::string id = StartPrinting("app", "hello\n", "hello");
  const std::string before = SizeOf(id);
  ASSERT_FALSE(before.empty());
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(host_.Capture(id));
  EXPECT_EQ(SizeOf(id), before);  // while the host keeps reading
  EXPECT_EQ(Tmux({"list-sessions", "-F", "#{session_name}"}).size(), std::string("0\n").size())
      << "the host made a session of its own";
}

TEST_F(TmuxHost, CaptureGoesOnAfterTheReadSessionEndsOrTheServerRestarts) {
  const std::string a = StartPrinting("a", "first program\n", "first program");
  const std::string b = StartPrinting("b", "second program\n", "second program");
  ASSERT_TRUE(host_.Capture(a));    // the host now reads through a's session
  Tmux({"kill-session", "-t", a});  // behind the host's back
  EXPECT_EQ(host_.Capture(a), std::nullopt);
  EXPECT_EQ(host_.Capture(b), DirectCapture(b));

  Tmux({"kill-server"});
  EXPECT_EQ(host_.Capture(b), std::nullopt);
  const std::string c = StartPrinting("c", "third program\n", "third program");
  EXPECT_EQ(host_.Capture(c), DirectCapture(c));

  host_.Close(c);  // the last window: the server ends
  EXPECT_TRUE(Children().empty()) << "the client of an ended server was left unreaped";
  EXPECT_EQ(host_.Capture(c), std::nullopt);
}

TEST_F(TmuxHost, AHostLeavesNoProcessOrDescriptorBehind) {
  const std::string id = StartPrinting("app", "hello\n", "hello");
  const std::vector<pid_t> children = Children();
  const std::size_t descriptors = OpenDescriptors();
  {
    TmuxConsoleHost other(host_.socket_name());
    EXPECT_EQ(other.Capture(id), DirectCapture(id));
    EXPECT_EQ(Children().size(), children.size() + 1);  // its client, kept between captures
    EXPECT_EQ(other.Capture(id), DirectCapture(id));
    EXPECT_EQ(Children().size(), children.size() + 1);
  }
  EXPECT_EQ(Children(), children);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(TmuxHost, AClientThatStopsAnsweringIsReplacedAfterTheDeadline) {
  const std::string id = StartPrinting("app", "hello\n", "hello");
  ASSERT_TRUE(host_.Capture(id));
  ASSERT_EQ(Children().size(), 1u);  // the host's client
  // The server writes a control client's replies itself: a stopped server answers nothing.
  const pid_t server = std::stoi(Tmux({"display-message", "-p", "#{pid}"}));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  EXPECT_THROW(host_.Capture(id), vandelor::platform::ConsoleHostError);
  EXPECT_TRUE(Children().empty()) << "the silent client was not ended and reaped";
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  EXPECT_EQ(host_.Capture(id), DirectCapture(id));
}

// tmux 3.3a's server dies (a null pointer in its control-mode writer) when it tells a control
// client that a session was made or closed, or that another client left, while that client is
// still starting. The panel meets it on Stop: the window's session closes under a capture,
// whose client then leaves while its replacement starts, and the next Start makes a session.
TEST_F(TmuxHost, ClosingWindowsUnderACaptureKeepsTheServerAlive) {
  const std::string program = Program(root_ / "app", "#!/bin/sh\necho up\nexec sleep 600\n");
  std::mutex mutex;
  std::string current;  // the window the reading thread reads
  std::atomic<int> captures{0};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::string failure;  // read once the thread is joined
  std::thread reader([&] {
    try {
      while (!done) {
        std::string id;
        {
          const std::lock_guard<std::mutex> lock(mutex);
          id = current;
        }
        if (!id.empty() && host_.Capture(id)) ++captures;
      }
    } catch (const std::exception& e) {
      failure = e.what();
      failed = true;
    }
  });
  {
    struct Joined {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Joined() {
        done = true;
        thread.join();
      }
    } joined{done, reader};
    for (int round = 0; round < 40 && !failed; ++round) {
      const auto started = host_.Start(program, (root_ / "app").string());
      ASSERT_TRUE(started.ok()) << "round " << round << ": " << started.message;
      const std::optional<ConsoleWindow> w = WindowTitled(program);
      ASSERT_TRUE(w) << "the tmux server died in round " << round;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        current = w->id;
      }
      const int seen = captures;
      ASSERT_TRUE(Eventually([&] { return captures > seen + 1 || failed; }));
      host_.Close(w->id);
      // The server ends with its last window; a Start meeting it on its way out would fail.
      ASSERT_TRUE(Eventually([&] { return !ServerRuns(); })) << "round " << round;
    }
  }  // the reading thread is joined here, also when an assertion ends the test
  EXPECT_EQ(failure, "");
}

TEST(TmuxWords, KeepTmuxFromReadingMeaningIntoTexts) {
  EXPECT_EQ(TmuxArgument("/a b/c"), "/a b/c");
  EXPECT_EQ(TmuxArgument("/a;b/x;"), "/a;b/x\\;");
  EXPECT_EQ(TmuxLiteral("/#(id)/#{pane_pid}/##"), "/##(id)/##{pane_pid}/####");
}

}  // namespace
