#include "iscsi/console.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace vandelor::iscsi {

std::string PrintableLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return line;
}

void Console::Line(int level, std::string_view text) {
  if (level_ < level) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  std::string line = stamp;
  line.append(PrintableLine(text));
  line.push_back('\n');
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vandelor::iscsi
