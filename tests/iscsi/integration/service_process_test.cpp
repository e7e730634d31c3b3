// The target as a service runs it: config.xml named with --config, away from the program; the
// service manager told when it listens and when it stops; its lines in the journal with their
// priority.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "target_process.h"

namespace vandelor::iscsi::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Only the bare names of the direct entries; iteration order is unspecified, but the test compares
// against a single name.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

// config.xml moves into etc/, yet "disk.img" must still resolve against target.dir(), where the
// image lies.
TEST(ServiceProcessTest, ConfigOptionReadsAFileWhoseFolderGetsNothingWritten) {
  // A relative lun path is still taken from the program's folder, as when config.xml lay there.
  TargetProcess target(ConfigValues{{"lun path", "disk.img"}});
  const std::string etc = target.dir() + "/etc";
  fs::create_directory(etc);
  fs::rename(target.dir() + "/config.xml", etc + "/config.xml");
  // As systemd's StateDirectory= gives it.
  const std::string state = target.dir() + "/var-lib";
  // The child inherits the environment at Start; unsetting it before the ASSERT keeps it from
  // leaking into later tests even when the start fails.
  setenv("STATE_DIRECTORY", state.c_str(), 1);
  target.SetArguments({"--config", etc + "/config.xml"});
  const bool started = target.Start();
  unsetenv("STATE_DIRECTORY");
  ASSERT_TRUE(started) << target.Console();
  EXPECT_THAT(target.Console(), HasSubstr(target.image()));

  const auto r = RunCommand("iscsi-inq -i " + std::string(kAllowedIqn) + " " + target.Url());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(target.Stop(SIGTERM), 0) << target.Console();
  // After a run and a stop, nothing but config.xml may appear in the config's folder.
  EXPECT_EQ(Names(etc), std::vector<std::string>{"config.xml"});
  EXPECT_TRUE(fs::is_directory(state));
  // State goes to STATE_DIRECTORY, not to the default "state" folder under the program's folder.
  EXPECT_FALSE(fs::exists(target.dir() + "/state"));
}

// A service manager's notification socket, as systemd gives a Type=notify service.
class NotifySocket {
 public:
  // Must be built before Start, since NOTIFY_SOCKET is read from the environment the child
  // inherits.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sun_path's size − 1 bytes are copied, so the zeroed addr keeps a terminating NUL.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << path;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // The next message, or "" when none comes within 10 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    char buf[4096];
    // One recv takes one whole datagram; anything past 4096 bytes is cut off.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceProcessTest, TellsTheServiceManagerWhenItListensAndWhenItStops) {
  TargetProcess target;
  target.SetArguments({"--state-dir", target.dir() + "/state"});
  NotifySocket manager(target.dir() + "/notify");
  ASSERT_TRUE(target.Start()) << target.Console();
  // The first datagram must be exactly this text, with READY=1 and the port the target listens on.
  EXPECT_EQ(manager.Next(),
            "READY=1\nSTATUS=vandelor listening on 127.0.0.1:" + std::to_string(target.port()));
  EXPECT_EQ(target.Stop(SIGTERM), 0) << target.Console();
  // Only the presence of STOPPING=1 is required; the rest of that message is free.
  EXPECT_THAT(manager.Next(), HasSubstr("STOPPING=1"));
}

TEST(ServiceProcessTest, LinesToTheJournalCarryTheirPriority) {
  TargetProcess target;
  target.SetArguments({"--state-dir", target.dir() + "/state"});
  // The console file stands for the journal's stream, which systemd names by device and inode.
  const std::string console = target.dir() + "/console.txt";
  { std::ofstream(console).close(); }
  struct stat st {};
  ASSERT_EQ(stat(console.c_str(), &st), 0);
  // JOURNAL_STREAM is "device:inode" of the stream's file, here the freshly created console.txt.
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  const bool started = target.Start();
  unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(started) << target.Console();
  // An initiator that is not allowed, to produce the "refused login" line; the command's result is
  // not checked.
  RunCommand("iscsi-inq -i " + std::string(kOtherIqn) + " " + target.Url());
  EXPECT_EQ(target.Stop(SIGTERM), 0);
  const std::string text = target.Console();
  // The syslog priority prefixes are <5> notice, <6> info and <3> err, as the next test expects
  // for a refusal.
  EXPECT_THAT(text, HasSubstr("<5>vandelor listening on 127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr("<6>portal group 1, target vandelor"));
  EXPECT_THAT(text, HasSubstr("<5>refused login from 127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr("<5>stopped"));
  // The journal stamps lines itself.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.front(), '<') << line;
  }
}

TEST(ServiceProcessTest, ARefusalToTheJournalIsAnError) {
  // A missing image makes the start fail, so the refusal goes to the journal.
  TargetProcess target(ConfigValues{{"lun path", "/nonexistent/disk.img"}});
  target.SetArguments({"--state-dir", target.dir() + "/state"});
  const std::string console = target.dir() + "/console.txt";
  { std::ofstream(console).close(); }
  struct stat st {};
  ASSERT_EQ(stat(console.c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  EXPECT_FALSE(target.Start());
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(target.WaitExit(10), 1);
  EXPECT_THAT(target.Console(), HasSubstr("<3>vandelor cannot start: "));
}

TEST(ServiceProcessTest, AMissingConfigFileIsNamedInTheRefusal) {
  TargetProcess target;
  const std::string missing = target.dir() + "/nowhere/config.xml";
  // A state folder is given too, so the only fault left is the missing config file.
  target.SetArguments({"--config", missing, "--state-dir", target.dir() + "/state"});
  EXPECT_FALSE(target.Start());
  EXPECT_EQ(target.WaitExit(10), 1);
  EXPECT_THAT(target.Console(), HasSubstr("vandelor cannot start:"));
  EXPECT_THAT(target.Console(), HasSubstr(missing));
}

}  // namespace
}  // namespace vandelor::iscsi::testing
