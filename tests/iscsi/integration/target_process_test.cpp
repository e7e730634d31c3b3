// The target program as the panel runs it, driven by real initiators over 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_host.h"
#include "target_process.h"
#include "tests/bounded_wait.h"

namespace vandelor::iscsi::testing {
namespace {

using namespace std::chrono_literals;
using vandelor::testing::ConnectLoopback;
using vandelor::testing::RecvAll;
using vandelor::testing::WaitForExit;

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string QemuIo(const TargetProcess& target, const std::vector<std::string>& commands,
                   const std::string& extra_options = "") {
  std::string cmd = "qemu-io --image-opts '" + target.QemuOptions() + extra_options + "'";
  for (const auto& c : commands) cmd += " -c '" + c + "'";
  const auto r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.output << "---- target console ----\n" << target.Console();
  return r.output;
}

// qemu-io reports a pattern mismatch in its output, not always in its exit status.
void ExpectPatternsHeld(const std::string& output) {
  EXPECT_FALSE(Contains(output, "Pattern verification failed")) << output;
  EXPECT_FALSE(Contains(output, "failed")) << output;
}

int ConnectTo(const TargetProcess& target) {
  return ConnectLoopback(target.port(), 10s);
}

bool SendAll(int fd, const std::vector<unsigned char>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void PutBe32At(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = (v >> (24 - 8 * i)) & 0xFF;
}

// A login straight to the full feature phase, written by hand so that the test, not an
// initiator library, decides what the peer does afterwards. True when the target accepted.
bool RawLogin(int fd, const std::string& initiator) {
  std::string text = "InitiatorName=" + initiator + '\0' + "SessionType=Normal" + '\0' +
                     "TargetName=vandelor" + '\0';
  text.resize((text.size() + 3) / 4 * 4, '\0');
  std::vector<unsigned char> pdu(48, 0);
  pdu[0] = 0x43;
  pdu[1] = 0x80 | (1 << 2) | 3;
  pdu[5] = static_cast<unsigned char>(text.size() >> 16);
  pdu[6] = static_cast<unsigned char>(text.size() >> 8);
  pdu[7] = static_cast<unsigned char>(text.size());
  pdu[8] = 0x80;
  pdu[13] = 1;
  PutBe32At(pdu, 24, 1);  // CmdSN
  pdu.insert(pdu.end(), text.begin(), text.end());
  if (!SendAll(fd, pdu)) return false;
  unsigned char bhs[48];
  if (const auto e = RecvAll(fd, bhs, sizeof bhs, 10s); !e.empty()) {
    ADD_FAILURE() << "the login response's header " << e;
    return false;
  }
  const std::size_t length = (std::size_t{bhs[5]} << 16 | std::size_t{bhs[6]} << 8 | bhs[7]);
  std::vector<unsigned char> rest((length + 3) / 4 * 4);
  if (const auto e = RecvAll(fd, rest.data(), rest.size(), 10s); !e.empty()) {
    ADD_FAILURE() << "the login response's text " << e;
    return false;
  }
  return bhs[0] == 0x23 && bhs[36] == 0;
}

std::vector<char> ReadImage(const std::string& path, std::size_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> data(length);
  in.read(data.data(), static_cast<std::streamsize>(length));
  return data;
}

TEST(TargetProcessTest, BannerNamesPortalTargetSizeAndInitiator) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  EXPECT_TRUE(target.ConsoleShows("127.0.0.1:" + std::to_string(target.port())))
      << target.Console();
  EXPECT_TRUE(target.ConsoleShows("target vandelor")) << target.Console();
  EXPECT_TRUE(target.ConsoleShows("131072 sectors")) << target.Console();
  EXPECT_TRUE(target.ConsoleShows(kAllowedIqn)) << target.Console();
  EXPECT_TRUE(target.ConsoleShows("write memory: 256 MiB")) << target.Console();
}

TEST(TargetProcessTest, IscsiLsListsTheTargetAndItsLun) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  const auto r = RunCommand("iscsi-ls -s -i " + std::string(kAllowedIqn) +
                            " iscsi://127.0.0.1:" + std::to_string(target.port()));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output,
                       "Target:vandelor Portal:127.0.0.1:" + std::to_string(target.port()) + ",1"))
      << r.output;
  EXPECT_TRUE(Contains(r.output, "Lun:0")) << r.output;
  EXPECT_TRUE(Contains(r.output, "DIRECT_ACCESS")) << r.output;
}

TEST(TargetProcessTest, InquiryAndCapacityReachTheInitiator) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  const std::string who = std::string(" -i ") + kAllowedIqn + " ";
  auto r = RunCommand("iscsi-inq" + who + target.Url());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Peripheral Device Type:DIRECT_ACCESS")) << r.output;
  r = RunCommand("iscsi-readcapacity16" + who + target.Url());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Total size:67108864")) << r.output;
  r = RunCommand("qemu-img info --image-opts '" + target.QemuOptions() + "'");
  EXPECT_TRUE(Contains(r.output, "64 MiB")) << r.output;
  EXPECT_TRUE(target.ConsoleShows("login: initiator " + std::string(kAllowedIqn)))
      << target.Console();
  EXPECT_TRUE(target.ConsoleShows("logout: initiator")) << target.Console();
}

TEST(TargetProcessTest, WritesReadBackAndSurviveAKilledTarget) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  // Sizes that take immediate data, unsolicited data and several R2T bursts.
  const std::string written =
      QemuIo(target, {"write -P 0xa5 0 512", "write -P 0x3c 4096 64k", "write -P 0x71 1M 4M",
                      "write -P 0x0f 60M 4M", "read -P 0xa5 0 512", "read -P 0x3c 4096 64k",
                      "read -P 0x71 1M 4M", "read -P 0x0f 60M 4M", "read -P 0x00 512 3584"});
  ExpectPatternsHeld(written);

  // Every answered write is in the image: what the target said it wrote is there after
  // SIGKILL, both in the file and through a new target process.
  EXPECT_EQ(target.Stop(SIGKILL), 128 + SIGKILL);
  const auto bytes = ReadImage(target.image(), (1u << 20) + 12345, 4);
  EXPECT_EQ(bytes, std::vector<char>(4, 0x71));
  ASSERT_TRUE(target.Start()) << target.Console();
  ExpectPatternsHeld(
      QemuIo(target, {"read -P 0xa5 0 512", "read -P 0x71 1M 4M", "read -P 0x0f 60M 4M",
                      "write -P 0x99 8M 1M", "read -P 0x99 8M 1M"}));
}

TEST(TargetProcessTest, ManyCommandsInFlightReadBackWhatTheyWrote) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  // qemu-io's aio commands go out without waiting for one another: the session holds as many
  // as the window lets in, small and large, reads and writes of neighbouring ranges at once.
  std::vector<std::string> writes;
  std::vector<std::string> reads;
  for (int i = 0; i < 24; ++i) {
    const std::string pattern = std::to_string(0x20 + i);
    const std::string offset = std::to_string(i * 512) + "k";
    const std::string length = i % 3 == 0 ? "256k" : i % 3 == 1 ? "4k" : "512";
    writes.push_back("aio_write -P " + pattern + " " + offset + " " + length);
    reads.push_back("aio_read -P " + pattern + " " + offset + " " + length);
  }
  writes.push_back("aio_flush");
  reads.push_back("aio_flush");
  ExpectPatternsHeld(QemuIo(target, writes));
  ExpectPatternsHeld(QemuIo(target, reads));
  // Both at once: a read of one range while the writes of others are under way.
  std::vector<std::string> mixed;
  for (int i = 0; i < 24; ++i) {
    const std::string offset = std::to_string(16 + i) + "M";
    mixed.push_back("aio_write -P " + std::to_string(0x60 + i) + " " + offset + " 64k");
    mixed.push_back("aio_read -P " + std::to_string(0x20 + i) + " " + std::to_string(i * 512) +
                    "k 512");
  }
  mixed.push_back("aio_flush");
  for (int i = 0; i < 24; ++i) {
    mixed.push_back("aio_read -P " + std::to_string(0x60 + i) + " " + std::to_string(16 + i) +
                    "M 64k");
  }
  mixed.push_back("aio_flush");
  ExpectPatternsHeld(QemuIo(target, mixed));
}

TEST(TargetProcessTest, HeaderDigestsWork) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  ExpectPatternsHeld(
      QemuIo(target, {"write -P 0x5a 0 2M", "read -P 0x5a 0 2M"}, ",header-digest=crc32c"));
  EXPECT_TRUE(target.ConsoleShows("header digest")) << target.Console();
}

TEST(TargetProcessTest, AnotherInitiatorIsRefused) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  const auto r = RunCommand(std::string("iscsi-inq -i ") + kOtherIqn + " " + target.Url());
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Authorization failure")) << r.output;
  EXPECT_TRUE(target.ConsoleShows("refused login")) << target.Console();
  EXPECT_TRUE(target.ConsoleShows(kOtherIqn)) << target.Console();
  const auto q =
      RunCommand("qemu-io --image-opts '" + target.QemuOptions(kOtherIqn) + "' -c 'read 0 512'");
  EXPECT_FALSE(Contains(q.output, "read 512/512")) << q.output;
}

TEST(TargetProcessTest, DiscoveryShowsARefusedInitiatorNothing) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  const auto r = RunCommand(std::string("iscsi-ls -i ") + kOtherIqn +
                            " iscsi://127.0.0.1:" + std::to_string(target.port()));
  EXPECT_FALSE(Contains(r.output, "Target:")) << r.output;
  EXPECT_FALSE(Contains(r.output, "vandelor")) << r.output;
  EXPECT_TRUE(target.ConsoleShows("shown nothing")) << target.Console();
}

TEST(TargetProcessTest, AnUnknownTargetNameIsNotFound) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  const auto r = RunCommand(std::string("iscsi-inq -i ") + kAllowedIqn + " " +
                            target.Url("iqn.2026-01.test:elsewhere"));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(target.ConsoleShows("not found")) << target.Console();
}

TEST(TargetProcessTest, AStalledConnectionDoesNotHoldUpOthers) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  // A peer that sends half a header and then nothing.
  const int fd = ConnectTo(target);
  ASSERT_GE(fd, 0) << "no connection to the target within 10 s: " << std::strerror(errno);
  const unsigned char half[20] = {0x43, 0x87};
  ASSERT_EQ(send(fd, half, sizeof half, 0), static_cast<ssize_t>(sizeof half));
  ExpectPatternsHeld(QemuIo(target, {"write -P 0x42 0 1M", "read -P 0x42 0 1M"}));
  close(fd);
  EXPECT_TRUE(target.Running());
}

TEST(TargetProcessTest, SigtermAndCtrlCEndTheTargetWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    TargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Console();
    QemuIo(target, {"write -P 0x11 0 64k"});
    EXPECT_EQ(target.Stop(signal), 0) << target.Console();
    EXPECT_TRUE(Contains(target.Console(), "stopped")) << target.Console();
    EXPECT_EQ(ReadImage(target.image(), 100, 1), std::vector<char>(1, 0x11));
  }
}

TEST(TargetProcessTest, SigtermEndsTheTargetWhenAPeerStopsReading) {
  TargetProcess target;
  ASSERT_TRUE(target.Start()) << target.Console();
  const int fd = ConnectTo(target);
  ASSERT_GE(fd, 0) << "no connection to the target within 10 s: " << std::strerror(errno);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(RawLogin(fd, kAllowedIqn)) << target.Console();
  // Thirty 4 MiB reads whose data is never taken: the target's sends block.
  for (std::uint32_t i = 0; i < 30; ++i) {
    std::vector<unsigned char> cmd(48, 0);
    cmd[0] = 0x01;
    cmd[1] = 0x80 | 0x40;
    PutBe32At(cmd, 16, 100 + i);   // ITT
    PutBe32At(cmd, 20, 4u << 20);  // expected length
    PutBe32At(cmd, 24, 1 + i);     // CmdSN
    cmd[32] = 0x28;                // READ(10), 8192 blocks from LBA 0
    cmd[39] = 0x20;
    ASSERT_TRUE(SendAll(fd, cmd));
  }
  // Wait until data is flowing, so the target is inside a send when the signal comes.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "no read data from the target within 10 s";
  // Within the test's own stop limit, well before any send timeout would end the wait.
  EXPECT_EQ(target.Stop(SIGTERM), 0) << target.Console();
  EXPECT_TRUE(Contains(target.Console(), "stopped")) << target.Console();
  close(fd);
}

TEST(TargetProcessTest, DebugLevelsChooseTheDetail) {
  {
    // Errors only: one line says the target runs, a served login leaves none, a refused
    // one always does, and so does the end.
    TargetProcess quiet(ConfigValues{{"console debug_level", "0"}});
    ASSERT_TRUE(quiet.Start());
    const auto r = RunCommand(std::string("iscsi-inq -i ") + kAllowedIqn + " " + quiet.Url());
    EXPECT_EQ(r.status, 0) << r.output;
    std::string console = quiet.Console();
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_TRUE(Contains(console, "listening on 127.0.0.1:" + std::to_string(quiet.port())))
        << console;
    RunCommand(std::string("iscsi-inq -i ") + kOtherIqn + " " + quiet.Url());
    EXPECT_TRUE(quiet.ConsoleShows("refused login")) << quiet.Console();
    EXPECT_TRUE(Contains(quiet.Console(), kOtherIqn)) << quiet.Console();
    EXPECT_EQ(quiet.Stop(SIGTERM), 0);
    console = quiet.Console();
    EXPECT_TRUE(Contains(console, "stopped")) << console;
    EXPECT_FALSE(Contains(console, "login: initiator")) << console;
    EXPECT_FALSE(Contains(console, "allowed initiator")) << console;
  }
  TargetProcess chatty(ConfigValues{{"console debug_level", "2"}});
  ASSERT_TRUE(chatty.Start()) << chatty.Console();
  RunCommand(std::string("iscsi-inq -i ") + kAllowedIqn + " " + chatty.Url());
  EXPECT_TRUE(chatty.ConsoleShows("cdb=12")) << chatty.Console();  // the INQUIRY
}

// A console that stops taking text in (its terminal's server stopped, as a host busy with a
// flood of lines might be) holds up no command: the lines it cannot take are dropped and
// counted, the count is shown once it reads again, and the program still ends when asked.
TEST(TargetProcessTest, AConsoleThatStopsReadingHoldsUpNoCommand) {
  TargetProcess target(ConfigValues{{"console debug_level", "3"}});
  const std::string tmux = "tmux -L vslow-" + std::to_string(getpid()) + " -f /dev/null ";
  const auto shown = [&] { return RunCommand(tmux + "capture-pane -p -J -S - -t v").output; };
  pid_t server = 0;
  struct Guard {
    const std::string& tmux;
    pid_t& server;
    ~Guard() {
      if (server > 0) kill(server, SIGCONT);
      RunCommand(tmux + "kill-server");
    }
  } guard{tmux, server};
  ASSERT_EQ(RunCommand(tmux + "new-session -d -s v -x 120 -y 40 -c '" + target.dir() +
                       "' 'exec ./vandelor'")
                .status,
            0);
  for (int i = 0; i < 100 && !Contains(shown(), "listening on"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Contains(shown(), "listening on"))
      << "the target in tmux did not say it listens within 10 s:\n"
      << shown();
  const pid_t program =
      std::stoi(RunCommand(tmux + "display-message -p -t v '#{pane_pid}'").output);
  server = std::stoi(RunCommand(tmux + "display-message -p '#{pid}'").output);
  ASSERT_GT(program, 0);
  ASSERT_GT(server, 0);

  ASSERT_EQ(kill(server, SIGSTOP), 0);
  // 3,000 reads of 4 KiB: some 9,000 console lines, a megabyte and more, far beyond what a
  // terminal holds for its reader. Each waits for its answer before the next is sent.
  std::vector<std::string> reads(3000, "read 0 4k");
  QemuIo(target, reads);
  ASSERT_EQ(kill(server, SIGCONT), 0);
  std::string text;
  for (int i = 0; i < 100 && !Contains(text = shown(), "console lines were dropped"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Contains(text, "console lines were dropped: the console did not take them in time"))
      << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);

  // Stopped again and fed again: SIGTERM still ends the program, its last lines unwritten.
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  QemuIo(target, reads);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    // Its parent, the stopped server, cannot reap it: ended is a zombie or gone.
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string line;
    ended = !std::getline(stat, line) || Contains(line, ") Z ");
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "still running 20 s after SIGTERM";
}

// Each refusal to start: a non-zero exit and one line naming the setting and its value.
struct StartRefusal {
  const char* name;
  ConfigValues changes;
  std::string expected;
};

class RefusalTest : public ::testing::TestWithParam<StartRefusal> {};

TEST_P(RefusalTest, RefusesToStart) {
  const auto& c = GetParam();
  TargetProcess target(c.changes);
  EXPECT_FALSE(target.Start());
  EXPECT_NE(target.WaitExit(10), 0);
  const std::string console = target.Console();
  EXPECT_TRUE(Contains(console, c.expected)) << console;
  EXPECT_TRUE(Contains(console, "cannot start")) << console;
  for (const char* secret : {"host target_pwd", "host initiator_pwd"}) {
    const auto it = c.changes.find(secret);
    if (it != c.changes.end()) {
      EXPECT_FALSE(Contains(console, it->second)) << console;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusalTest,
    ::testing::Values(
        StartRefusal{"DebugLevelFraction", {{"console debug_level", "1.5"}}, "debug_level \"1.5\""},
        StartRefusal{"DebugLevelDot", {{"console debug_level", "."}}, "debug_level \".\""},
        StartRefusal{"NoAddress", {{"target ip", "No. IP Address"}}, "\"No. IP Address\""},
        StartRefusal{"ForeignAddress", {{"target ip", "192.0.2.1"}}, "192.0.2.1"},
        StartRefusal{"EmptyInitiator", {{"host name", ""}}, "host name"},
        StartRefusal{"ShortSecret", {{"host target_pwd", "eleven char"}}, "shorter than 12 bytes"},
        StartRefusal{"ShortInitiatorSecret",
                     {{"host target_pwd", "twelve chars"}, {"host initiator_pwd", "eleven char"}},
                     "initiator_pwd is shorter than 12 bytes"},
        StartRefusal{"SameSecrets",
                     {{"host target_pwd", "twelve chars"}, {"host initiator_pwd", "twelve chars"}},
                     "are the same"},
        StartRefusal{
            "InitiatorSecretOnly", {{"host initiator_pwd", "twelve chars"}}, "target_pwd is empty"},
        StartRefusal{
            "MissingImage", {{"lun path", "/nonexistent/disk.img"}}, "/nonexistent/disk.img"},
        StartRefusal{"CapacityBeyondImage", {{"lun capacity", "131073"}}, "131073"},
        StartRefusal{"ZeroCapacity", {{"lun capacity", "0"}}, "capacity \"0\""},
        StartRefusal{"DiskTypeOnly", {{"lun type", "5"}}, "lun type \"5\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// In the panel the target runs in a tmux window; when it cannot start, that window must still
// show why after the program has ended.
TEST(TargetProcessTest, ARefusalStaysReadableInItsConsoleWindow) {
  TargetProcess target(ConfigValues{{"lun path", "/nonexistent/disk.img"}});
  vandelor::platform::TmuxConsoleHost host("vit-" + std::to_string(getpid()));
  const std::string program = target.dir() + "/vandelor";
  ASSERT_TRUE(host.Start(program, target.dir() + "/").ok());
  std::string id;
  for (int i = 0; i < 300 && id.empty(); ++i) {  // up to 15 s on a loaded machine
    for (const auto& w : host.Windows())
      if (w.title == program && w.owner == 0) id = w.id;
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string text = id.empty() ? std::string() : host.Capture(id).value_or("");
  host.KillServer();
  ASSERT_FALSE(id.empty()) << "the target did not end";
  EXPECT_TRUE(Contains(text, "cannot start")) << text;
  EXPECT_TRUE(Contains(text, "/nonexistent/disk.img")) << text;
}

TEST(TargetProcessTest, RefusesAMissingOrBrokenConfigFile) {
  {
    TargetProcess target;
    target.RemoveConfig();
    EXPECT_FALSE(target.Start());
    EXPECT_NE(target.WaitExit(10), 0);
    EXPECT_TRUE(Contains(target.Console(), "config.xml")) << target.Console();
  }
  TargetProcess target;
  target.WriteConfig("<root><console debug_level='1'/>");
  EXPECT_FALSE(target.Start());
  EXPECT_NE(target.WaitExit(10), 0);
  EXPECT_TRUE(Contains(target.Console(), "cannot start")) << target.Console();
}

// Started with its output going nowhere (a pipe nobody reads any more), the program still ends
// with its own status: writing the refusal must not kill it with SIGPIPE.
TEST(TargetProcessTest, ARefusalToAClosedPipeEndsWithTheRefusalsStatus) {
  TargetProcess target;
  target.WriteConfig("<root><console debug_level='1'/>");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const std::string program = target.dir() + "/vandelor";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  const auto ended = WaitForExit(pid, 10s);
  ASSERT_TRUE(ended) << "the target did not exit within 10 s of its refusal";
  const int status = *ended;
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127);
}

TEST(TargetProcessTest, RefusesAPortInUse) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  TargetProcess target(ConfigValues{{"target port", port}});
  EXPECT_FALSE(target.Start());
  EXPECT_NE(target.WaitExit(10), 0);
  EXPECT_TRUE(Contains(target.Console(), "port " + port)) << target.Console();
  close(fd);
}

TEST(TargetProcessTest, LowPortsNeedTheBindCapability) {
  TargetProcess target(ConfigValues{{"target port", "1000"}});
  // Root may bind any port: the target runs as an ordinary user then.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    target.RunAs(nobody->pw_uid, nobody->pw_gid);
  }
  EXPECT_FALSE(target.Start());
  EXPECT_NE(target.WaitExit(10), 0);
  EXPECT_TRUE(Contains(target.Console(), "cap_net_bind_service")) << target.Console();
}

// A config.xml that is no regular file: a named pipe would hold the start up for good and a
// link to /dev/zero would be read until memory ran out. Either is refused at once, in a line
// that names the file.
TEST(TargetProcessTest, RefusesAConfigFileThatIsNotARegularFile) {
  const struct {
    const char* kind;
    void (*make)(const std::string& path);
  } cases[] = {
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a character device",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    TargetProcess target;
    target.RemoveConfig();
    const std::string path = target.dir() + "/config.xml";
    c.make(path);
    EXPECT_FALSE(target.Start());
    EXPECT_NE(target.WaitExit(10), 0);
    EXPECT_TRUE(Contains(target.Console(), "vandelor cannot start: Cannot read file \"" + path +
                                               "\". It is " + c.kind + ", not a regular file"))
        << target.Console();
  }
}

// Control characters from config.xml show as '?' in the refusal, as the wire's do: a value
// must not forge a line of its own or drive the terminal.
TEST(TargetProcessTest, ControlCharactersOfTheConfigFileShowAsQuestionMarks) {
  TargetProcess target;
  std::ifstream in(target.dir() + "/config.xml", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string ip = "ip=\"127.0.0.1\" port";
  ASSERT_NE(text.find(ip), std::string::npos) << text;
  text.replace(text.find(ip), ip.size(), "ip=\"forged&#10;vandelor ok&#13;&#9;x\" port");
  target.WriteConfig(text);
  EXPECT_FALSE(target.Start());
  EXPECT_NE(target.WaitExit(10), 0);
  EXPECT_TRUE(Contains(target.Console(), "target ip \"forged?vandelor ok??x\" is not"))
      << target.Console();
}

// A config.xml that holds a secret and that others may read draws one warning line, which
// never shows the secret. (The target then refuses the secret itself, as it cannot use it.)
TEST(TargetProcessTest, WarnsWhenAConfigFileWithASecretIsOpenToOthers) {
  for (const unsigned mode : {0644u, 0600u}) {
    TargetProcess target(ConfigValues{{"host target_pwd", "s3cret-of-twelve"}});
    const std::string path = target.dir() + "/config.xml";
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // The warning comes before the start, and the target serves with CHAP on all the same.
    EXPECT_TRUE(target.Start()) << target.Console();
    // The banner's last line: everything the start has to say is out by then.
    EXPECT_TRUE(target.ConsoleShows("CHAP is on")) << target.Console();
    const std::string console = target.Console();
    EXPECT_EQ(Contains(console, "warning: " + path +
                                    " holds a CHAP secret and is open to other users (mode 0644): "
                                    "chmod 600 it"),
              mode == 0644u)
        << console;
    EXPECT_FALSE(Contains(console, "s3cret")) << console;
  }
}

}  // namespace
}  // namespace vandelor::iscsi::testing

namespace vandelor::iscsi::testing {
namespace {

// A read-only loop device: even root cannot write it, so the target must serve it
// write-protected and say so, and each refused write leaves a console line.
TEST(TargetProcessTest, AReadOnlyDeviceIsServedWriteProtectedAndRefusedWritesAreLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  TargetProcess target;
  const auto attached = RunCommand("losetup -r -f --show " + target.image() + " 2>&1", 30);
  if (attached.status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "losetup -r: " << attached.output;
    GTEST_SKIP() << "no loop device: " << attached.output;
  }
  const std::string device = attached.output.substr(0, attached.output.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() { RunCommand("losetup -d " + device, 30); }
  } detach{device};
  TargetProcess on_device({{"lun path", device}});
  ASSERT_TRUE(on_device.Start()) << on_device.Console();
  EXPECT_TRUE(on_device.ConsoleShows("write-protected")) << on_device.Console();
  // qemu opens it read-only by itself, as it should a write-protected disk.
  const auto read =
      RunCommand("qemu-io -r --image-opts '" + on_device.QemuOptions() + "' -c 'read 0 4k'");
  EXPECT_TRUE(Contains(read.output, "read 4096/4096")) << read.output;
  // libiscsi's read-only family sends every kind of write and expects DATA PROTECT.
  const auto cu = RunCommand("iscsi-test-cu -d -n -i " + std::string(kAllowedIqn) +
                             " -t SCSI.ReadOnly.* " + on_device.Url());
  EXPECT_TRUE(Contains(cu.output, "Run Summary")) << cu.output;
  EXPECT_FALSE(Contains(cu.output, "FAILED")) << cu.output;
  EXPECT_TRUE(on_device.ConsoleShows("error: a write was refused: the image is read-only"))
      << on_device.Console();
}

}  // namespace
}  // namespace vandelor::iscsi::testing
