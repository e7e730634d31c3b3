// What mirroring the target's console costs the panel. Runs the real window from a directory
// where "vandelor" is bench_console_printer, presses Start, and while the console fills and
// keeps printing, times every event the window thread delivers:
//   busy per pass   time inside event delivery during the run, divided by the passes made
//                   (one every half second);
//   longest event   the longest the window went without answering;
//   CPU share       the panel's user+system time (its own, its reaped children's and that of
//                   children still running, such as the console host's kept tmux client) over
//                   the wall time, in % of one core.
// MIRROR_SECONDS (default 20) sets the measured time; a warm-up of 3 s comes first so that the
// history is full when measuring starts.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/app_info.h"
#include "app/application.h"
#include "app/exception_reporter.h"
#include "app/form_services.h"
#include "app/message_box.h"
#include "image/image_chooser.h"

namespace {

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

double CpuSeconds() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

// CPU seconds of one process so far; 0 when it cannot be read.
double ProcessCpuSeconds(long pid) {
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
// running (a kept client counts before it is reaped).
double PanelCpuSeconds() {
  double total = CpuSeconds();
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return total;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    for (long pid = 0; std::fscanf(file, "%ld", &pid) == 1;) total += ProcessCpuSeconds(pid);
    std::fclose(file);
  }
  closedir(tasks);
  return total;
}

// The panel's console server: it does the capturing the panel asks for.
long ConsoleServerPid() {
  std::FILE* pipe = popen("tmux -L vandelor display-message -p '#{pid}' 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  long pid = 0;
  if (std::fscanf(pipe, "%ld", &pid) != 1) pid = 0;
  pclose(pipe);
  return pid;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandelor::app;
  const char* seconds_text = std::getenv("MIRROR_SECONDS");
  const int seconds = seconds_text != nullptr ? std::max(2, std::atoi(seconds_text)) : 20;
  const char* image = std::getenv("MIRROR_IMAGE");
  if (image == nullptr) {
    std::fprintf(stderr, "MIRROR_IMAGE must name a disk image for the Start button\n");
    return 2;
  }

  InstallTerminateHandler();
  TimedApplication application(argc, argv);
  const QString title = ApplicationTitle(QCoreApplication::applicationFilePath());
  QtMessageBoxes message_boxes(title);
  QtExceptionBox exception_box;
  QtReportActions report_actions;
  ExceptionReporter reporter(title, AuthorEmail(), exception_box, report_actions, message_boxes);
  application.SetReporter(&reporter);

  std::unique_ptr<TForm1> form;
  try {
    FormServices services = RealFormServices(message_boxes, reporter);
    // The image comes through the "..." button as a user's pick would, without the dialog.
    services.choose_image = [image](const vandelor::image::DialogRequest&) {
      return std::optional<vandelor::image::DialogAnswer>({image, 0});
    };
    form = std::make_unique<TForm1>(std::move(services));
  } catch (...) {
    reporter.Report(std::current_exception());
    return EXIT_FAILURE;
  }
  form->show();
  form->Button1->click();
  form->txtdebug->setText(QStringLiteral("3"));

  double cpu_start = 0;
  long server_pid = 0;
  double server_cpu_start = 0;
  Clock::time_point wall_start;
  int exit_code = 0;
  QTimer::singleShot(0, form.get(), [&] { form->btnstart->click(); });
  QTimer::singleShot(3000, form.get(), [&] {
    server_pid = ConsoleServerPid();
    server_cpu_start = ProcessCpuSeconds(server_pid);
    cpu_start = PanelCpuSeconds();
    wall_start = Clock::now();
    application.Measure(true);
  });
  QTimer::singleShot(3000 + seconds * 1000, form.get(), [&] {
    application.Measure(false);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double cpu = PanelCpuSeconds() - cpu_start;
    const double server_cpu = ProcessCpuSeconds(server_pid) - server_cpu_start;
    const auto& d = application.durations();
    double busy = 0;
    std::vector<double> long_ones;
    for (const double ms : d) {
      busy += ms;
      if (ms >= 1.0) long_ones.push_back(ms);
    }
    const double passes = wall / 0.5;
    const auto text = form->Memo1->toPlainText();
    if (text.isEmpty()) {
      std::printf(
          "mirror: nothing was mirrored into the window (is Start wired to the console "
          "mirror in this build?)\n");
      exit_code = 1;
    } else {
      std::printf("| Mirror, target printing 100 lines/s into a full history | value |\n");
      std::printf("|---|---|\n");
      std::printf("| measured | %.1f s, %zu events delivered |\n", wall, d.size());
      std::printf("| text in the window | %lld lines, %lld characters |\n",
                  static_cast<long long>(form->Memo1->blockCount()),
                  static_cast<long long>(text.size()));
      std::printf("| window thread busy per pass (every 0.5 s) | %.1f ms |\n", busy / passes);
      std::printf(
          "| events of 1 ms or more: count, median, 95th percentile | %zu, %.1f ms, "
          "%.1f ms |\n",
          long_ones.size(), Percentile(long_ones, 0.5), Percentile(long_ones, 0.95));
      std::printf("| longest event (window not answering) | %.1f ms |\n",
                  d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()));
      std::printf("| panel CPU (self + children) | %.2f %% of one core |\n", 100.0 * cpu / wall);
      std::printf(
          "| console server (tmux: takes the printer's output and serves the captures) "
          "| %.2f %% of one core |\n",
          100.0 * server_cpu / wall);
    }
    std::fflush(stdout);
    form->btnstop->click();
    // The mirror ends at its next pass; give it time to close the console before leaving.
    QTimer::singleShot(1500, &application, &QCoreApplication::quit);
  });
  application.exec();
  return exit_code;
}
