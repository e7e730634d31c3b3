/*
 * Runs the program under test as a child process in a temporary directory of its own, with a
 * hard-linked or copied binary, a zero-filled image and a generated config.xml, and watches it
 * through the console.txt file its output goes to. The constructor fills values_ with defaults and
 * changes, and WriteValues renders them as config.xml. Start calls StartOnce, which forks,
 * redirects output and polls the console for "listening on"; when the bind fails on a port the
 * object chose, Start retries on a new one. Running reaps the child without blocking and records
 * its status; WaitExit and Stop build on it. RunCommand runs shell commands under a time limit.
 */
#include "target_process.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VANDELOR_BINARY
#error "VANDELOR_BINARY names the program under test"
#endif

namespace vandelor::iscsi::testing {
namespace fs = std::filesystem;

namespace {

// Escapes the characters that would end or break a value inside the double quotes WriteValues puts
// around each attribute; for example a&b becomes a&amp;b.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

TargetProcess::TargetProcess(const ConfigValues& changes, std::uint64_t image_bytes) {
  // mkdtemp replaces the six X's in place, so tmpl holds the new directory's path afterwards.
  char tmpl[] = "/tmp/vandelor-it.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const fs::path program = fs::path(dir_) / "vandelor";
  std::error_code ec;
  // A hard link fails across file systems, and the error_code keeps it from throwing; the fallback
  // copy throws if it fails too.
  fs::create_hard_link(VANDELOR_BINARY, program, ec);
  if (ec) fs::copy_file(VANDELOR_BINARY, program);
  image_ = dir_ + "/disk.img";
  { std::ofstream(image_).close(); }
  // Extends the empty file to the full size without writing data, so the image reads back as
  // zeros.
  fs::resize_file(image_, image_bytes);
  port_ = FreeLoopbackPort();

  // The capacity is counted in 512-byte sectors: the default 64 MiB gives 67108864 / 512 = 131072.
  ConfigValues v = {
      {"console debug_level", "1"},
      {"target name", "vandelor"},
      {"target ip", "127.0.0.1"},
      {"target port", std::to_string(port_)},
      {"target portal", "1"},
      {"host name", kAllowedIqn},
      {"host target_pwd", ""},
      {"host initiator_pwd", ""},
      {"lun id", "0"},
      {"lun type", "0"},
      {"lun path", image_},
      {"lun capacity", std::to_string(image_bytes / 512)},
  };
  // Changes override defaults and may add names that WriteValues never reads.
  for (const auto& [k, value] : changes) v[k] = value;
  // A port given by the caller is kept even when it is taken, so Start does not move it elsewhere.
  fixed_port_ = changes.count("target port") > 0;
  if (fixed_port_) port_ = std::stoi(v["target port"]);
  values_ = v;
  WriteValues();
}

void TargetProcess::WriteValues() {
  ConfigValues& v = values_;
  // operator[] inserts an empty value for any name missing from values_, so every attribute is
  // still written.
  auto a = [&](const char* name) { return Escape(v[name]); };
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      << "<root app=\"vandelor\" time=\"13.12.2026 14:00:00\">\r\n"
      << "  <console ip=\"\" port=\"3260\" debug_level=\"" << a("console debug_level") << "\"/>\r\n"
      << "  <target name=\"" << a("target name") << "\" ip=\"" << a("target ip") << "\" port=\""
      << a("target port") << "\" portal=\"" << a("target portal") << "\">\r\n"
      << "    <host name=\"" << a("host name") << "\" target_pwd=\"" << a("host target_pwd")
      << "\" initiator_pwd=\"" << a("host initiator_pwd") << "\">\r\n"
      << "      <lun id=\"" << a("lun id") << "\" type=\"" << a("lun type") << "\" path=\""
      << a("lun path") << "\" capacity=\"" << a("lun capacity") << "\"/>\r\n"
      << "    </host>\r\n  </target>\r\n</root>\r\n";
  WriteConfig(xml.str());
}

TargetProcess::~TargetProcess() {
  // SIGKILL is used so that no target outlives its test, and remove_all takes an error_code so
  // that the destructor cannot throw.
  if (pid_ > 0) Stop(SIGKILL);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TargetProcess::WriteConfig(const std::string& text) const {
  // Writes the text as given and replaces the whole file, so tests can also write broken or
  // partial configs.
  std::ofstream(dir_ + "/config.xml", std::ios::binary | std::ios::trunc) << text;
}

void TargetProcess::SetConfig(const std::string& name, const std::string& value) {
  values_[name] = value;
  WriteValues();
}

void TargetProcess::RemoveConfig() const {
  fs::remove(dir_ + "/config.xml");
}

bool TargetProcess::Start() {
  // A port found free may be taken by another test before the target binds it: then the
  // target says so and the start is tried again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only text written after this point is searched, because console.txt keeps the output of
    // earlier attempts.
    const std::size_t before = Console().size();
    if (StartOnce()) return true;
    const bool taken = Console().substr(before).find("Address already in use") != std::string::npos;
    // A retry happens only for a port this object picked, a failure saying the address is in use,
    // and a program that has ended.
    if (fixed_port_ || !taken || Running()) return false;
    port_ = FreeLoopbackPort();
    values_["target port"] = std::to_string(port_);
    WriteValues();
  }
  return false;
}

bool TargetProcess::StartOnce() {
  const std::string program = dir_ + "/vandelor";
  const std::string console = dir_ + "/console.txt";
  // A restarted target appends to the console of the earlier one.
  const std::size_t before = Console().size();
  // Reset so that WaitExit does not report the status of the previous run.
  exit_status_ = -1;
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // Setup failures in the child exit with 126 and a failed execv with 127, both seen later
    // through exit_status_.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // The groups and gid are dropped before setuid, because once root is given up they can no
    // longer be changed.
    if (run_as_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // 300 polls of 50 ms give the program up to 15 s.
  for (int i = 0; i < 300; ++i) {
    const std::string text = Console().substr(before);
    if (text.find("listening on") != std::string::npos) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Neither listening nor ended: a test that expects a refusal would otherwise take this for
  // one. The destructor ends the program.
  ADD_FAILURE() << "the target neither said it listens nor ended within 15 s";
  return false;
}

void TargetProcess::RunAs(uid_t uid, gid_t gid) {
  run_as_ = true;
  uid_ = uid;
  gid_ = gid;
  // The other user needs read and exec on the directory to reach its files.
  fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // The state folder beside config.xml, which that user could not make in a folder of root's.
  fs::create_directory(dir_ + "/state");
  // Replaces the mode with 0700, so only the new owner can use the folder after the chown below.
  fs::permissions(dir_ + "/state", fs::perms::owner_all);
  for (const auto& file : {image_, dir_ + "/config.xml", dir_ + "/state"}) {
    // config.xml must exist at this point; after RemoveConfig, chown fails and this throws.
    if (chown(file.c_str(), uid, gid) != 0) throw std::runtime_error("cannot chown " + file);
  }
}

bool TargetProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Once reaped, pid_ becomes -1, so later calls neither wait again nor signal a reused pid.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    // A death by signal is reported like a shell does: SIGKILL gives 128 + 9 = 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int TargetProcess::WaitExit(int seconds) {
  // A start that saw the program end has reaped it already: its status is kept.
  if (pid_ <= 0) return exit_status_;
  for (int i = 0; i < seconds * 20; ++i) {
    if (!Running()) return exit_status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

void TargetProcess::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

int TargetProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int status = WaitExit(30);
  // -1 with pid_ still set means a timeout, not an exit status.
  if (status == -1 && pid_ > 0) {
    if (signal != SIGKILL) {
      ADD_FAILURE() << "the target did not exit within 30 s of signal " << signal
                    << "; it is killed";
    }
    kill(pid_, SIGKILL);
    const int killed = WaitExit(30);
    if (killed == -1) ADD_FAILURE() << "the target did not exit within 30 s of SIGKILL";
    return killed;
  }
  return status;
}

std::string TargetProcess::Console() const {
  std::ifstream in(dir_ + "/console.txt", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TargetProcess::ConsoleShows(const std::string& text, int seconds) const {
  // The bound is inclusive, so a limit of 0 still checks once and 5 gives 101 checks.
  for (int i = 0; i <= seconds * 20; ++i) {
    if (Console().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string TargetProcess::Url(const std::string& target) const {
  return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + target + "/0";
}

std::string TargetProcess::QemuOptions(const std::string& iqn) const {
  return "driver=iscsi,transport=tcp,portal=127.0.0.1:" + std::to_string(port_) +
         ",target=vandelor,lun=0,initiator-name=" + iqn;
}

CommandResult RunCommand(const std::string& command, int timeout_seconds) {
  // SIGKILL follows for a command that does not end on timeout's SIGTERM.
  const std::string full =
      "timeout -k 10 " + std::to_string(timeout_seconds) + " " + command + " 2>&1";
  CommandResult result;
  FILE* pipe = popen(full.c_str(), "r");
  // When popen fails, the result keeps status -1 and empty output.
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = pclose(pipe);
  // A shell that ended by a signal yields -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // 124: ended by timeout's SIGTERM, 137: by its SIGKILL. Said in the output, which every
  // test shows when it fails.
  if (result.status == 124 || result.status == 137) {
    result.output +=
        "\n[" + command + " did not end within " + std::to_string(timeout_seconds) + " s]\n";
  }
  return result;
}

}  // namespace vandelor::iscsi::testing
