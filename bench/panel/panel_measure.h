// What the panel benchmarks measure the window with: the time each event delivery keeps the
// window thread, how late a steady timer fires, and CPU time read from /proc.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/application.h"

namespace vandelor::bench {

using Clock = std::chrono::steady_clock;

// Times each outermost event delivery; nested deliveries belong to their outer one.
class TimedApplication : public vandelor::app::Application {
 public:
  using Application::Application;

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0 || !measuring_) {
      const bool result = Application::notify(receiver, event);
      --depth_;
      return result;
    }
    const auto start = Clock::now();
    const bool result = Application::notify(receiver, event);
    durations_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    --depth_;
    return result;
  }

  void Measure(bool on) {
    measuring_ = on;
    if (on) durations_.clear();
  }
  const std::vector<double>& durations() const { return durations_; }

 private:
  int depth_ = 0;
  bool measuring_ = false;
  std::vector<double> durations_;
};

// A timer that should fire every `period`; how much later than that it fired is how long the
// event loop did not come round, whatever kept it (an event, painting, the dispatcher itself).
class LagProbe : public QObject {
 public:
  explicit LagProbe(std::chrono::milliseconds period) : period_(period) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      const auto now = Clock::now();
      const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
      worst_ = std::max(worst_, gap - double(period_.count()));
      last_ = now;
    });
  }
  void Start() {
    worst_ = 0;
    last_ = Clock::now();
    timer_.start(period_);
  }
  void Stop() { timer_.stop(); }
  double worst_ms() const { return worst_; }

 private:
  std::chrono::milliseconds period_;
  QTimer timer_;
  Clock::time_point last_{};
  double worst_ = 0;
};

inline double CpuSeconds() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

// CPU seconds of one process (all its threads) so far; 0 when it cannot be read.
inline double ProcessCpuSeconds(long pid) {
  if (pid <= 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  char buffer[1024] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state is field 3, utime field 14 and stime field 15.
  std::size_t pos = close + 2;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int field = 3; field <= 15 && pos < text.size(); ++field) {
    const std::size_t end = text.find(' ', pos);
    if (field == 14) utime = std::stoull(text.substr(pos, end - pos));
    if (field == 15) stime = std::stoull(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the panel's own processes: itself, its reaped children, and the children still
// running (a kept client counts before it is reaped). `except` (a benchmark's own client) is
// left out.
inline double PanelCpuSeconds(long except = 0) {
  double total = CpuSeconds();
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return total;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    for (long pid = 0; std::fscanf(file, "%ld", &pid) == 1;)
      if (pid != except) total += ProcessCpuSeconds(pid);
    std::fclose(file);
  }
  closedir(tasks);
  return total;
}

// A number tmux prints about the panel's console server ("#{pid}", "#{pane_pid}").
inline long ConsoleServerNumber(const char* format) {
  const std::string command =
      std::string("tmux -L vandelor display-message -p '") + format + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  long value = 0;
  if (std::fscanf(pipe, "%ld", &value) != 1) value = 0;
  pclose(pipe);
  return value;
}

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace vandelor::bench
