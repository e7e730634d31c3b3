// A real vandelor process in a directory of its own, for tests that talk to it with real
// initiators over 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/iscsi/free_port.h"

namespace vandelor::iscsi::testing {

inline constexpr char kAllowedIqn[] = "iqn.2026-01.test.vandelor:allowed";
inline constexpr char kOtherIqn[] = "iqn.2026-01.test.vandelor:stranger";

// The attributes of config.xml, by "element attribute" name, e.g. "target ip".
using ConfigValues = std::map<std::string, std::string>;

class TargetProcess {
 public:
  // Makes the directory, the program's hard link (or copy), a sparse image and config.xml
  // with a free port; `changes` replace default values.
  explicit TargetProcess(const ConfigValues& changes = {}, std::uint64_t image_bytes = 64u << 20);
  ~TargetProcess();
  TargetProcess(const TargetProcess&) = delete;
  TargetProcess& operator=(const TargetProcess&) = delete;

  // Starts the program; true once it says it listens. False when it ended instead.
  bool Start();
  // Later starts run the program as this user (the test runs as root), who may then read and
  // write the directory's files and owns its state folder.
  void RunAs(uid_t uid, gid_t gid);
  // Later starts give the program these arguments.
  void SetArguments(std::vector<std::string> args) { args_ = std::move(args); }
  // Sends a signal to the running program and goes on.
  void Signal(int signal) const;
  // Sends a signal and waits for the end; returns the exit status (128 + signal if killed).
  int Stop(int signal);
  // Waits for a program that ends by itself; its exit status (128 + signal if killed), also
  // when a start already saw it end; -1 when it does not end within the time.
  int WaitExit(int seconds);
  bool Running();

  std::string Console() const;
  // Whether the console shows `text`, waiting up to `seconds` for it.
  bool ConsoleShows(const std::string& text, int seconds = 5) const;
  void WriteConfig(const std::string& text) const;
  // Changes one value of config.xml, e.g. "lun path", for the later starts.
  void SetConfig(const std::string& name, const std::string& value);
  void RemoveConfig() const;

  const std::string& dir() const { return dir_; }
  const std::string& image() const { return image_; }
  int port() const { return port_; }
  std::string Url(const std::string& target = "vandelor") const;
  // Options for qemu's iscsi driver: driver=iscsi,...,initiator-name=...
  std::string QemuOptions(const std::string& iqn = kAllowedIqn) const;

 private:
  bool StartOnce();
  void WriteValues();

  ConfigValues values_;
  std::vector<std::string> args_;
  bool fixed_port_ = false;
  std::string dir_;
  std::string image_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;  // of the last program started, once reaped
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool run_as_ = false;
};

// Runs a shell command (with a time limit), returns its exit status and its output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string& command, int timeout_seconds = 120);

}  // namespace vandelor::iscsi::testing
