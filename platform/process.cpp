#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vandelor::platform {

namespace {

// The process's pidfd, or -1 when there is no process `pid`. A pidfd pins the process: unlike
// kill(pid), a signal sent through it cannot reach a stranger that inherited the number after
// the process ended. Called through syscall(): glibc 2.36 declares the wrappers without C
// linkage for C++.
int OpenPidfd(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

// Sends SIGKILL through `fd` and closes it. False when the process has gone meanwhile.
bool SignalAndClose(int fd, std::uint32_t pid) {
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == ESRCH) return false;
    throw std::system_error(error, std::system_category(),
                            "Cannot end process " + std::to_string(pid));
  }
  ::close(fd);
  return true;
}

}  // namespace

bool KillProcess(std::uint32_t pid) {
  const int fd = OpenPidfd(pid);
  if (fd < 0) return false;
  return SignalAndClose(fd, pid);
}

std::optional<ProcessIdentity> IdentifyProcess(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses itself, so the
  // fields are counted from the last ')'. The start time is the 22nd field.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  std::uint64_t start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;
  return ProcessIdentity{pid, start_ticks};
}

std::uint64_t TicksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1000000000u;
}

bool EndProcess(const ProcessIdentity& process) {
  const int fd = OpenPidfd(process.pid);
  if (fd < 0) return false;
  // Pinned first, checked second: if the number still shows the same start time once the
  // pidfd is open, the pidfd holds that very process, and no later one can take its place.
  if (IdentifyProcess(process.pid) != process) {
    ::close(fd);
    return false;
  }
  return SignalAndClose(fd, process.pid);
}

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Release() && { fd_ = -1; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::system_category(), "Cannot create a pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  SpawnSetup() { ::posix_spawn_file_actions_init(&actions); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() { ::posix_spawn_file_actions_destroy(&actions); }
};

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool keep = true;
    for (const auto& u : unset) keep = keep && name != u;
    if (keep) env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int WaitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProgramOutput RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::system_category(), "No program given");
  Pipe out = MakePipe();
  Pipe err = MakePipe();

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  // A program that daemonises (tmux starting its server) must not carry our descriptors
  // away: a pipe held open elsewhere would never reach end-of-file here.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  std::vector<std::string> args(argv);
  std::vector<std::string> env = ChildEnvironment(options.unset_environment);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(env);

  pid_t child = 0;
  const int rc = ::posix_spawnp(&child, args[0].c_str(), &setup.actions, nullptr, arg_ptrs.data(),
                                env_ptrs.data());
  if (rc != 0) throw std::system_error(rc, std::system_category(), "Cannot run " + argv[0]);
  out.write.Reset();
  err.write.Reset();

  ProgramOutput result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out.read.get() : -1, POLLIN, 0},
                     {err_open ? err.read.get() : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      WaitFor(child);
      throw std::system_error(ETIMEDOUT, std::system_category(),
                              argv[0] + " did not finish in time");
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::kill(child, SIGKILL);
      WaitFor(child);
      throw std::system_error(error, std::system_category(), "Cannot read from " + argv[0]);
    }
    char buffer[8192];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
    }
  }
  result.exit_code = WaitFor(child);
  return result;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const std::vector<std::string>& unset_environment) {
  if (argv.empty()) throw std::system_error(EINVAL, std::system_category(), "No program given");
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    throw std::system_error(errno, std::system_category(), "Cannot create a socket pair");
  Fd input(sockets[0]);
  Fd child_input(sockets[1]);
  Pipe out = MakePipe();
  Pipe err = MakePipe();

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, child_input.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  std::vector<std::string> args(argv);
  std::vector<std::string> env = ChildEnvironment(unset_environment);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(env);
  pid_t child = 0;
  const int rc = ::posix_spawnp(&child, args[0].c_str(), &setup.actions, nullptr, arg_ptrs.data(),
                                env_ptrs.data());
  if (rc != 0) throw std::system_error(rc, std::system_category(), "Cannot run " + argv[0]);
  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
  pid_ = child;
  input_ = input.get();
  output_ = out.read.get();
  error_ = err.read.get();
  // The descriptors now belong to this object.
  std::move(input).Release();
  std::move(out.read).Release();
  std::move(err.read).Release();
}

RunningProgram::~RunningProgram() {
  for (int fd : {input_, output_, error_})
    if (fd >= 0) ::close(fd);
  ::kill(pid_, SIGKILL);
  WaitFor(pid_);
}

bool RunningProgram::Send(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(input_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads what is ready on `fd` into `into`; closes and forgets it at end-of-file.
void ReadReady(int& fd, std::string& into) {
  char buffer[65536];
  while (fd >= 0) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool RunningProgram::Read(std::string& out, std::string& err,
                          std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  while (output_ >= 0 || error_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return false;
    }
    pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;
    if (fds[1].revents != 0) ReadReady(error_, err);
    if (fds[0].revents != 0) {
      ReadReady(output_, out);
      return true;
    }
  }
  return false;
}

bool RunningProgram::Drain(std::string& out, std::string& err) {
  ReadReady(error_, err);
  ReadReady(output_, out);
  return output_ >= 0;
}

}  // namespace vandelor::platform
