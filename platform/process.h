// Starting helper programs and ending processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vandelor::platform {

// Ends process `pid` at once (SIGKILL). False when `pid` is 0 or the process cannot be opened
// (it has ended, or never existed). A process that can be opened but not signalled throws
// std::system_error carrying the system's error.
bool KillProcess(std::uint32_t pid);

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

}  // namespace vandelor::platform
