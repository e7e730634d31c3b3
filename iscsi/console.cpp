#include "iscsi/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

namespace vandelor::iscsi {
namespace {

constexpr int kBurst = 10;
constexpr std::chrono::milliseconds kPeriod{10000};
// syslog's priorities, as sd-daemon.h names them SD_ERR and on.
constexpr int kErrorPriority = 3;
constexpr int kWarningPriority = 4;
constexpr int kNoticePriority = 5;
constexpr int kInfoPriority = 6;
constexpr int kDebugPriority = 7;

std::atomic<bool> g_journal{false};

// What begins a line: the time, or for the journal the line's priority.
std::string Stamp(int priority) {
  if (g_journal.load(std::memory_order_relaxed)) return "<" + std::to_string(priority) + ">";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  return stamp;
}

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console has gone: nobody is left to read it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The thread that writes the console's lines, and the lines waiting for it. It lives as long
// as the process (never destroyed), so that no line in hand meets a destroyed writer at exit.
class BackgroundWriter {
 public:
  static BackgroundWriter& Get() {
    static BackgroundWriter* const writer = new BackgroundWriter;
    return *writer;
  }

  void Start() {
    const std::lock_guard lock(mutex_);
    if (started_) return;
    std::fflush(stdout);  // what was printed before goes first
    started_ = true;
    // The writer takes no signal: Ctrl+C and SIGTERM are for the thread that watches for them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([this] { Run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // False when the writer is not running: the caller writes the line itself.
  bool Put(std::string_view line) {
    const std::lock_guard lock(mutex_);
    if (!started_) return false;
    // Once one line is dropped, so is every later one until the writer takes the batch: the
    // notice of the drop follows the batch, so a shorter line let in meanwhile would be shown
    // before lines that came earlier than it.
    if (dropped_ > 0 || pending_.size() + line.size() > kConsoleBacklog) {
      ++dropped_;
    } else {
      pending_.append(line);
    }
    more_.notify_one();
    return true;
  }

  bool Flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return drained_.wait_until(lock, deadline,
                               [this] { return pending_.empty() && dropped_ == 0 && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      more_.wait(lock, [this] { return !pending_.empty() || dropped_ > 0; });
      // Two buffers that trade places keep their memory: no allocation per batch.
      writing_.clear();
      writing_.swap(pending_);
      if (dropped_ > 0) {
        // They were dropped after everything now in hand, and before anything that follows.
        writing_ += Stamp(kWarningPriority) + std::to_string(dropped_) +
                    " console lines were dropped: the console did not take them in time\n";
        dropped_ = 0;
      }
      busy_ = true;
      lock.unlock();
      WriteAll(writing_);
      lock.lock();
      busy_ = false;
      drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::condition_variable drained_;
  bool started_ = false;
  bool busy_ = false;
  std::string pending_;
  std::string writing_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

void MarkLinesForJournal() {
  g_journal = true;
}

int JournalPriority(int level, std::string_view text) {
  if (text.starts_with("error") || text.starts_with("vandelor cannot start")) return kErrorPriority;
  if (text.starts_with("warning")) return kWarningPriority;
  if (level <= kErrorsOnly) return kNoticePriority;
  return level == kEvents ? kInfoPriority : kDebugPriority;
}

void WriteConsoleInBackground() {
  BackgroundWriter::Get().Start();
}

bool FlushConsole(std::chrono::steady_clock::time_point deadline) {
  const bool done = BackgroundWriter::Get().Flush(deadline);
  std::fflush(stdout);
  return done;
}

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

std::uint64_t LineLimiter::TakeHeldBack(Clock::time_point now) {
  if (held_back_ == 0 || now - window_start_ < period_) return 0;
  return std::exchange(held_back_, 0);
}

Console::Console(int level)
    : level_(level),
      limiters_{LineLimiter(kBurst, kPeriod), LineLimiter(kBurst, kPeriod),
                LineLimiter(kBurst, kPeriod)} {}

void Console::Line(int level, std::string_view text) {
  if (level_ < level) return;
  const std::lock_guard lock(mutex_);
  Write(level, text);
}

void Console::Limited(int level, Repeated kind, std::string_view text) {
  if (level_ < level) return;
  const std::lock_guard lock(mutex_);
  std::uint64_t held_back = 0;
  if (!limiters_[static_cast<std::size_t>(kind)].Allow(LineLimiter::Clock::now(), held_back)) {
    return;
  }
  if (held_back == 0) {
    Write(level, text);
  } else {
    Write(level,
          std::string(text) + " (" + std::to_string(held_back) + " more like it were not shown)");
  }
}

void Console::FlushHeldBack() {
  static constexpr const char* kWhat[] = {"refused logins and closed connections", "peer errors",
                                          "image errors"};
  static_assert(std::size(kWhat) == static_cast<std::size_t>(Repeated::kCount));
  const auto now = LineLimiter::Clock::now();
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < limiters_.size(); ++i) {
    if (const std::uint64_t n = limiters_[i].TakeHeldBack(now); n > 0) {
      Write(kErrorsOnly, std::to_string(n) + " more lines about " + kWhat[i] +
                             " were not shown (at most " + std::to_string(kBurst) + " in " +
                             std::to_string(kPeriod.count() / 1000) + " s)");
    }
  }
}

void Console::Write(int level, std::string_view text) {
  std::string line = Stamp(JournalPriority(level, text));
  line.append(PrintableLine(text));
  line.push_back('\n');
  if (BackgroundWriter::Get().Put(line)) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vandelor::iscsi
