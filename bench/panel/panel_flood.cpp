// The panel under a console flood: the real window runs the real target (a Release vandelor
// copied beside this program) at a high debug level, and an initiator reads from it as fast as
// it can, so the target prints a line for every PDU. Measured while the initiator runs:
//   longest event      the longest one event delivery kept the window thread;
//   longest loop gap   how much later than due a 20 ms timer fired at worst: the longest the
//                      window went without answering, whatever held it;
//   panel CPU          the panel's own processes (itself and its tmux clients, not the
//                      initiator), in % of one core;
//   console server     the tmux server that hosts the console and takes every line;
//   target             its CPU, and its rate as the initiator saw it, second by second.
// FLOOD_STALL_SECONDS stops the console server (SIGSTOP) for that long in the middle of the
// run, as a console that stops reading would: the target's rate during that time shows whether
// it waits for its console. The window's own figures then include waiting for the stopped
// server and are not the flood's.
// Environment: FLOOD_IMAGE (required), FLOOD_LEVEL (3), FLOOD_SECONDS (15), FLOOD_STALL_SECONDS
// (0), FLOOD_INITIATOR (the initiator name written into the window).
#include <signal.h>
#include <sys/wait.h>

#include <QFile>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "app/exception_reporter.h"
#include "panel_measure.h"
#include "panel_rig.h"

namespace {

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// iscsi-perf rewrites one status line with carriage returns, once a second: "iops current N".
std::vector<long> PerSecondRates(const QString& out) {
  std::vector<long> rates;
  for (const QString& part : out.split(QLatin1Char('\r'))) {
    const auto at = part.indexOf(QStringLiteral("iops current "));
    if (at < 0) continue;
    rates.push_back(part.mid(at + 13).section(QLatin1Char(' '), 0, 0).toLong());
  }
  return rates;
}

long AverageRate(const QString& out) {
  const auto at = out.lastIndexOf(QStringLiteral("iops average "));
  return at < 0 ? -1 : out.mid(at + 13).section(QLatin1Char(' '), 0, 0).toLong();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandelor::app;
  using namespace vandelor::bench;
  const char* image = std::getenv("FLOOD_IMAGE");
  if (image == nullptr) {
    std::fprintf(stderr, "FLOOD_IMAGE must name a disk image for the Start button\n");
    return 2;
  }
  const int level = EnvInt("FLOOD_LEVEL", 3);
  const int seconds = std::max(4, EnvInt("FLOOD_SECONDS", 15));
  const int stall = std::max(0, EnvInt("FLOOD_STALL_SECONDS", 0));
  const char* initiator_env = std::getenv("FLOOD_INITIATOR");
  const QString initiator = initiator_env != nullptr
                                ? QString::fromLocal8Bit(initiator_env)
                                : QStringLiteral("iqn.2026-12.net.vandelor.bench:initiator");

  InstallTerminateHandler();
  TimedApplication application(argc, argv);
  PanelRig panel(application);
  TForm1* const form = panel.Open(image);
  if (form == nullptr) return EXIT_FAILURE;
  form->show();
  form->Button1->click();
  form->txtip->setText(QStringLiteral("127.0.0.1"));
  form->txtinitiator->setText(initiator);
  form->txtdebug->setText(QString::number(level));

  LagProbe lag(std::chrono::milliseconds(20));
  // The initiator runs detached, so that its CPU time never lands among the panel's reaped
  // children; its report goes to a file.
  const QString perf_out = QStringLiteral("flood-initiator.txt");
  QFile::remove(perf_out);
  qint64 perf_pid = 0;
  QTimer perf_watch;
  std::thread staller;
  double cpu_start = 0, server_cpu_start = 0, target_cpu_start = 0;
  long server_pid = 0, target_pid = 0;
  Clock::time_point wall_start;
  int exit_code = 0;

  QTimer::singleShot(0, form, [&] { form->btnstart->click(); });
  // The mirror's first pass comes half a second after Start; by then the target listens.
  QTimer::singleShot(2000, form, [&] {
    server_pid = ConsoleServerNumber("#{pid}");
    target_pid = ConsoleServerNumber("#{pane_pid}");
    const QString url =
        QStringLiteral("iscsi://127.0.0.1:3260/") + form->txttarget->text() + QStringLiteral("/0");
    QProcess perf;
    perf.setProgram(QStringLiteral("iscsi-perf"));
    perf.setArguments({QStringLiteral("-i"), initiator, QStringLiteral("-m"), QStringLiteral("16"),
                       QStringLiteral("-b"), QStringLiteral("8"), QStringLiteral("-r"),
                       QStringLiteral("-t"), QString::number(seconds), url});
    perf.setStandardOutputFile(perf_out);
    perf.setStandardErrorFile(perf_out, QIODevice::Append);
    if (!perf.startDetached(&perf_pid)) {
      std::printf("flood: cannot start iscsi-perf\n");
      QCoreApplication::exit(1);
      return;
    }
    server_cpu_start = ProcessCpuSeconds(server_pid);
    target_cpu_start = ProcessCpuSeconds(target_pid);
    cpu_start = PanelCpuSeconds();
    wall_start = Clock::now();
    application.Measure(true);
    lag.Start();
    perf_watch.start(100);
    if (stall > 0) {
      // Not on the window thread: that one may itself be waiting for the stopped server.
      staller = std::thread([server_pid, seconds, stall] {
        std::this_thread::sleep_for(std::chrono::milliseconds((seconds - stall) * 500));
        ::kill(static_cast<pid_t>(server_pid), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(stall));
        ::kill(static_cast<pid_t>(server_pid), SIGCONT);
      });
    }
  });
  QObject::connect(&perf_watch, &QTimer::timeout, form, [&] {
    // Detached, it is not this process's child: it is gone when no signal reaches it.
    if (::kill(static_cast<pid_t>(perf_pid), 0) == 0) return;
    perf_watch.stop();
    application.Measure(false);
    lag.Stop();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double cpu = PanelCpuSeconds() - cpu_start;
    const double server_cpu = ProcessCpuSeconds(server_pid) - server_cpu_start;
    const double target_cpu = ProcessCpuSeconds(target_pid) - target_cpu_start;
    QFile file(perf_out);
    file.open(QIODevice::ReadOnly);
    const QString out = QString::fromLocal8Bit(file.readAll());
    const std::vector<long> rates = PerSecondRates(out);
    const long average = AverageRate(out);
    const auto& d = application.durations();
    std::vector<double> long_ones;
    for (const double ms : d)
      if (ms >= 1.0) long_ones.push_back(ms);
    if (average < 0) {
      std::printf("flood: the initiator gave no result:\n%s\n",
                  out.right(2000).toLocal8Bit().data());
      exit_code = 1;
    } else {
      std::string per_second;
      for (const long r : rates) per_second += (per_second.empty() ? "" : ", ") + std::to_string(r);
      std::printf(
          "{\"level\": %d, \"stall_s\": %d, \"seconds\": %.1f, \"iops\": %ld, "
          "\"iops_per_second\": [%s], \"events\": %zu, \"events_1ms\": %zu, "
          "\"event_p95_ms\": %.1f, \"event_max_ms\": %.1f, \"loop_gap_max_ms\": %.1f, "
          "\"panel_cpu_pct\": %.2f, \"server_cpu_pct\": %.2f, \"target_cpu_pct\": %.2f, "
          "\"pane_lines\": %lld}\n",
          level, stall, wall, average, per_second.c_str(), d.size(), long_ones.size(),
          Percentile(long_ones, 0.95), d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()),
          lag.worst_ms(), 100.0 * cpu / wall, 100.0 * server_cpu / wall, 100.0 * target_cpu / wall,
          static_cast<long long>(form->Memo1->blockCount()));
    }
    std::fflush(stdout);
    form->btnstop->click();
    QTimer::singleShot(1500, &application, &QCoreApplication::quit);
  });
  application.exec();
  if (staller.joinable()) staller.join();
  return exit_code;
}
