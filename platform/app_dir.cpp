/*
 * Locates the running program by reading the /proc/self/exe link, and derives its directory from
 * that path.
 */
#include "platform/app_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vandelor::platform {

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      throw std::runtime_error(std::string("Cannot find the program's own file. ") +
                               std::strerror(errno));
    }
    // readlink adds no NUL and does not report truncation, so a result that fills the buffer may
    // be cut off; the buffer then doubles and the call repeats.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ApplicationDirectory() {
  const std::string path = ExecutablePath();
  // Keeps the final '/': "/opt/x/panel" gives "/opt/x/".
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace vandelor::platform
