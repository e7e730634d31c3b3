// Starting helper programs and ending processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandelor::platform {

// Ends process `pid` at once (SIGKILL). False when `pid` is 0 or the process cannot be opened
// (it has ended, or never existed). A process that can be opened but not signalled throws
// std::system_error carrying the system's error.
bool KillProcess(std::uint32_t pid);

// A process told apart from any later one that is given the same number: the number alone,
// kept while the process runs, may name a stranger once it has ended.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;  // when it began, in clock ticks after boot
  bool operator==(const ProcessIdentity&) const = default;
};

// The process that has number `pid` now; nothing when there is none or it has ended (a zombie
// its parent has not reaped yet counts as ended).
std::optional<ProcessIdentity> IdentifyProcess(std::uint32_t pid);

// The time after boot now, on the scale of ProcessIdentity::start_ticks.
std::uint64_t TicksSinceBoot();

// Ends `process` at once (SIGKILL) if it still runs. False when it has ended, or when its
// number now belongs to another process, which is left alone. A process that may not be
// signalled throws std::system_error carrying the system's error, as KillProcess does.
bool EndProcess(const ProcessIdentity& process);

struct ProgramOutput {
  int exit_code = 0;  // 128 + signal number when the program was killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> unset_environment;  // names removed from the child's environment
  std::chrono::milliseconds time_limit{10000};
};

// Runs a program found on PATH with exactly these arguments (argv[0] included), never through a
// shell, and collects what it writes. The program inherits no descriptor beyond its standard
// ones, and its standard input is /dev/null. Throws std::system_error when it cannot be
// started (ENOENT when there is no such program) and when it outlives the time limit (it is
// killed then; ETIMEDOUT).
ProgramOutput RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program left running to talk with: lines go to its standard input, its standard output and
// error are read back. Like RunProgram: found on PATH, no shell, no inherited descriptors; its
// standard input is a stream socket, so writing to a program that has ended fails with EPIPE
// instead of raising SIGPIPE. Ending the object ends the program (SIGKILL) and reaps it.
class RunningProgram {
 public:
  // Throws std::system_error when it cannot be started (ENOENT: no such program).
  RunningProgram(const std::vector<std::string>& argv,
                 const std::vector<std::string>& unset_environment);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Writes all of `text` to its standard input; false when it can no longer be written.
  bool Send(const std::string& text);
  // Waits until the deadline for more output, appending to `out` and `err`. False once both
  // have reached end-of-file (the program has closed them: usually it has ended) or at the
  // deadline (`timed_out` is set then).
  bool Read(std::string& out, std::string& err, std::chrono::steady_clock::time_point deadline,
            bool& timed_out);
  // Takes whatever output is ready without waiting; false once standard output has ended.
  bool Drain(std::string& out, std::string& err);

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
};

}  // namespace vandelor::platform
