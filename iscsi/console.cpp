#include "iscsi/console.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace vandelor::iscsi {
namespace {

constexpr int kBurst = 10;
constexpr std::chrono::milliseconds kPeriod{10000};

}  // namespace

std::string PrintableLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return line;
}

std::string ShortText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool LineLimiter::Allow(Clock::time_point now, std::uint64_t& held_back) {
  if (now - window_start_ >= period_) {
    window_start_ = now;
    shown_ = 0;
  }
  if (shown_ >= burst_) {
    ++held_back_;
    return false;
  }
  ++shown_;
  held_back = held_back_;
  held_back_ = 0;
  return true;
}

Console::Console(int level)
    : level_(level),
      limiters_{LineLimiter(kBurst, kPeriod), LineLimiter(kBurst, kPeriod),
                LineLimiter(kBurst, kPeriod)} {}

void Console::Line(int level, std::string_view text) {
  if (level_ < level) return;
  const std::lock_guard lock(mutex_);
  Write(text);
}

void Console::Limited(int level, Repeated kind, std::string_view text) {
  if (level_ < level) return;
  const std::lock_guard lock(mutex_);
  std::uint64_t held_back = 0;
  if (!limiters_[static_cast<std::size_t>(kind)].Allow(LineLimiter::Clock::now(), held_back)) {
    return;
  }
  if (held_back == 0) {
    Write(text);
  } else {
    Write(std::string(text) + " (" + std::to_string(held_back) + " more like it were not shown)");
  }
}

void Console::Write(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  std::string line = stamp;
  line.append(PrintableLine(text));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vandelor::iscsi
