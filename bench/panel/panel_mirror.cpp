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
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/exception_reporter.h"
#include "panel_measure.h"
#include "panel_rig.h"

int main(int argc, char** argv) {
  using namespace vandelor::app;
  using namespace vandelor::bench;
  const char* seconds_text = std::getenv("MIRROR_SECONDS");
  const int seconds = seconds_text != nullptr ? std::max(2, std::atoi(seconds_text)) : 20;
  const char* image = std::getenv("MIRROR_IMAGE");
  if (image == nullptr) {
    std::fprintf(stderr, "MIRROR_IMAGE must name a disk image for the Start button\n");
    return 2;
  }

  InstallTerminateHandler();
  TimedApplication application(argc, argv);
  PanelRig panel(application);
  TForm1* const form = panel.Open(image);
  if (form == nullptr) return EXIT_FAILURE;
  form->show();
  form->Button1->click();
  form->txtdebug->setText(QStringLiteral("3"));

  double cpu_start = 0;
  long server_pid = 0;
  double server_cpu_start = 0;
  Clock::time_point wall_start;
  int exit_code = 0;
  QTimer::singleShot(0, form, [&] { form->btnstart->click(); });
  QTimer::singleShot(3000, form, [&] {
    server_pid = ConsoleServerNumber("#{pid}");
    server_cpu_start = ProcessCpuSeconds(server_pid);
    cpu_start = PanelCpuSeconds();
    wall_start = Clock::now();
    application.Measure(true);
  });
  QTimer::singleShot(3000 + seconds * 1000, form, [&] {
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
