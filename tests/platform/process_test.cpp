#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "tests/bounded_wait.h"

using namespace std::chrono_literals;
using vandelor::platform::EndProcess;
using vandelor::platform::IdentifyProcess;
using vandelor::platform::KillProcess;
using vandelor::platform::RunOptions;
using vandelor::platform::RunProgram;
using vandelor::platform::TicksSinceBoot;
using vandelor::testing::WaitForExit;

namespace {

pid_t SleepingChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

TEST(KillProcess, EndsALiveProcessAtOnce) {
  const pid_t child = SleepingChild();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(KillProcess(static_cast<std::uint32_t>(child)));
  // Well short of the child's own minute, which would hide a kill that never came.
  const auto status = WaitForExit(child, 10s);
  ASSERT_TRUE(status) << "the killed child did not end within 10 s";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(KillProcess, IsFalseForNoProcess) {
  EXPECT_FALSE(KillProcess(0));
  // A child that has ended and been reaped no longer exists.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_TRUE(WaitForExit(child, 10s)) << "the child did not end within 10 s";
  EXPECT_FALSE(KillProcess(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(KillProcess(0xFFFFFFF0u));
}

// A process that exists but may not be ended is an error, not "not terminated". As root, an
// unprivileged child tries to end this test process. As any other user (the suite runs this
// test once more as "nobody" when it runs as root), the test tries to end init, which belongs
// to another user; init is also the one process that SIGKILL never ends from inside its own
// namespace, should the permission check ever let it through.
TEST(KillProcess, RaisesTheSystemErrorWhenTheProcessMayNotBeEnded) {
  if (::geteuid() != 0) {
    struct stat init {};
    ASSERT_EQ(::stat("/proc/1", &init), 0);
    if (init.st_uid == ::geteuid()) GTEST_SKIP() << "init runs as this user";
    try {
      KillProcess(1);
      FAIL() << "returned instead of raising";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EPERM) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Cannot end process 1", 0), 0u) << e.what();
    }
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      KillProcess(static_cast<std::uint32_t>(parent));
    } catch (const std::system_error& e) {
      ::_exit(e.code().value() == EPERM ? 0 : 3);
    }
    ::_exit(1);
  }
  // The child allocates after fork, which can hang on a lock another thread held at the fork.
  const auto ended = WaitForExit(child, 10s);
  ASSERT_TRUE(ended) << "the unprivileged child did not end within 10 s";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    // The project's CI runs as root where users can be changed: no skipping there.
    if (std::getenv("CI") != nullptr) FAIL() << "cannot change user here";
    GTEST_SKIP() << "cannot change user here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: returned instead of raising, 3: another error";
}

// Waits a bounded time for `child` to end; its status, or -1 when it did not.
int Reaped(pid_t child) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    ::usleep(10000);
  }
  return -1;
}

TEST(EndProcess, EndsTheProcessItIdentifies) {
  const pid_t child = SleepingChild();
  ASSERT_GT(child, 0);
  const auto identity = IdentifyProcess(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, static_cast<std::uint32_t>(child));
  EXPECT_LE(identity->start_ticks, TicksSinceBoot());
  EXPECT_TRUE(EndProcess(*identity));
  const int status = Reaped(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The number has passed to another process since: that one is not signalled.
TEST(EndProcess, LeavesAnotherProcessWithTheSameNumberAlone) {
  const pid_t child = SleepingChild();
  ASSERT_GT(child, 0);
  auto earlier = IdentifyProcess(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(earlier);
  earlier->start_ticks -= 1;
  EXPECT_FALSE(EndProcess(*earlier));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the other process was ended";
  ::kill(child, SIGKILL);
  Reaped(child);
}

TEST(EndProcess, IsFalseOnceTheProcessHasEnded) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto identity = IdentifyProcess(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(identity);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  // Ended, not yet reaped: a zombie, as a target is while its console server is stopped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(IdentifyProcess(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(EndProcess(*identity));
  Reaped(child);
  EXPECT_FALSE(EndProcess(*identity));
  EXPECT_FALSE(EndProcess({}));
}

TEST(RunProgram, PassesArgumentsAsTheyAreWithoutAShell) {
  const auto r = RunProgram({"printf", "%s|", "a b", "$HOME", ";", "`id`", "*", "#x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|;|`id`|*|#x|");
  EXPECT_EQ(r.err, "");
}

TEST(RunProgram, CollectsErrorOutputAndTheExitCode) {
  const auto r = RunProgram({"ls", "/no/such/folder/at/all"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("/no/such/folder/at/all"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST(RunProgram, AMissingProgramIsAnError) {
  try {
    RunProgram({"vandelor-no-such-program"});
    FAIL() << "started a program that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(RunProgram, KillsAProgramThatOutlivesTheTimeLimit) {
  RunOptions options;
  options.time_limit = 200ms;
  try {
    RunProgram({"sleep", "30"}, options);
    FAIL() << "no time-out";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ETIMEDOUT);
  }
}

TEST(RunProgram, LeavesOutTheNamedEnvironmentAndOurDescriptors) {
  ::setenv("VANDELOR_PROCESS_TEST", "present", 1);
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inheritable, 3);
  RunOptions options;
  options.unset_environment = {"VANDELOR_PROCESS_TEST"};
  const auto env = RunProgram({"env"}, options);
  const auto kept = RunProgram({"env"});
  const auto fds = RunProgram({"ls", "/proc/self/fd"});
  ::close(inheritable);
  ::unsetenv("VANDELOR_PROCESS_TEST");

  EXPECT_EQ(env.out.find("VANDELOR_PROCESS_TEST"), std::string::npos);
  EXPECT_NE(kept.out.find("VANDELOR_PROCESS_TEST=present"), std::string::npos);
  // ls sees its standard three and the folder it is listing, nothing of ours.
  EXPECT_EQ(fds.out, "0\n1\n2\n3\n");
}

}  // namespace
