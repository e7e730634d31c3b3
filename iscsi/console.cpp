#include "iscsi/console.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace vandelor::iscsi {

void Console::Line(int level, std::string_view text) {
  if (level_ < level) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vandelor::iscsi
