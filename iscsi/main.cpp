// vandelor: serves the disk image named in config.xml (beside this program, or the file
// --config names) over iSCSI.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cli/command_line.h"
#include "config/config_file.h"
#include "iscsi/banner.h"
#include "iscsi/console.h"
#include "iscsi/io/io_engine.h"
#include "iscsi/metrics.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/reload.h"
#include "iscsi/server.h"
#include "iscsi/set_secrets.h"
#include "iscsi/settings.h"
#include "iscsi/state_folder.h"
#include "platform/service_notify.h"

namespace {

using namespace vandelor;

std::string ProgramDirectory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How long the end of the program waits for its console to take the last lines.
constexpr std::chrono::seconds kLastWords{3};

// Standard output is the systemd journal: lines carry their priority.
bool g_journal = false;

int Refuse(const std::string& why) {
  // After the lines already given to the console, if it takes them in time.
  iscsi::FlushConsole(std::chrono::steady_clock::now() + kLastWords);
  // One line: control characters, from config.xml as from the wire, show as '?'.
  std::printf("%svandelor cannot start: %s\n", g_journal ? "<3>" : "",
              iscsi::PrintableLine(why).c_str());
  std::fflush(stdout);
  // A terminal host (the panel's tmux) may notice the exit before it has read the line from the
  // terminal and lose it; the reason is the one line the user needs, so stay a moment.
  if (isatty(STDOUT_FILENO) == 1) sleep(1);
  return 1;
}

std::string HelpText(const std::string& dir) {
  std::string help =
      "Usage: vandelor [--config FILE] [--state-dir DIR] [--write-memory MIB]\n"
      "                [--metrics-file PATH] [--help | --version]\n"
      "       vandelor set-secrets --host NAME ... (see vandelor set-secrets --help)\n\n";
  help += "The vandelor iSCSI target. It reads " + dir + "/config.xml\n";
  help += "(the control panel vandelor_gui writes it on Start), or the file --config names,\n";
  help += "and serves the disk images named there until Ctrl+C or SIGTERM; SIGHUP reads\n";
  help += "it again.\n\n";
  help += "  --config FILE       read FILE instead of the config.xml beside the program. A\n";
  help += "                      relative lun path in it is still taken from the program's\n";
  help += "                      folder, " + dir + "; name images by absolute paths.\n";
  help += "  --state-dir DIR     the folder that keeps what outlives a restart: reservations\n";
  help += "                      kept with APTPL and the mark of an unfinished sanitize.\n";
  help += "                      Made with mode 0700 when missing; it must belong to the\n";
  help += "                      target's user and be writable by no one else. Default:\n";
  help += "                      " + iscsi::DefaultStateFolder(dir) + "; with --config,\n";
  help += "                      never beside FILE, but $STATE_DIRECTORY (as systemd sets\n";
  help += "                      it), else /var/lib/vandelor for root, else\n";
  help += "                      $XDG_STATE_HOME/vandelor or ~/.local/state/vandelor.\n";
  help += "  --write-memory MIB  the memory for write data received and not yet written to\n";
  help += "                      the image, all sessions together, in MiB (default " +
          std::to_string(iscsi::kDefaultWriteMemory / iscsi::kMiB) + ", at least " +
          std::to_string(iscsi::kMinWriteMemory / iscsi::kMiB) + ").\n";
  help += "                      Initiators are asked for no more data than fits; each\n";
  help += "                      session keeps room for one 4 MiB command.\n";
  help += "  --metrics-file PATH write the target's metrics to PATH in Prometheus' text\n";
  help += "                      format every 5 s and at the stop, each time as a whole\n";
  help += "                      (node_exporter's textfile collector reads it).\n";
  help += "  --help              show this text and exit\n";
  help += "  --version           show the version and exit\n\n";
  help += "Ports below 1024, such as iSCSI's 3260, need the cap_net_bind_service capability:\n";
  help += "  sudo setcap cap_net_bind_service=+ep " + dir + "/vandelor\n";
  help += "See vandelor(8) for running it as a systemd service.\n";
  return help;
}

// What the command line chose, checked.
struct Options {
  std::string config_path;
  std::string state_dir;
  std::size_t write_memory = iscsi::kDefaultWriteMemory;
  std::string metrics_file;  // empty: none
};

// How often the metrics file is written: a scrape every 15 s or more finds it fresh.
constexpr std::chrono::seconds kMetricsPeriod{5};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// The state folder when --state-dir names none.
std::string DefaultStateDir(const std::string& dir, bool config_given) {
  if (!config_given) return iscsi::DefaultStateFolder(dir);
  const iscsi::StateEnvironment env{Environment("STATE_DIRECTORY"), Environment("XDG_STATE_HOME"),
                                    Environment("HOME"), geteuid() == 0};
  const std::string folder = iscsi::ServiceStateFolder(env);
  if (folder.empty()) {
    throw iscsi::SettingsError(
        "with --config and no HOME, the target has no folder for its state: name one with "
        "--state-dir DIR");
  }
  // ~/.local/state may not be there yet; the folder itself is made, and checked, by StateFolder.
  if (!env.root && env.state_directory.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
  }
  return folder;
}

// The options from the command line's values; SettingsError names the one that is wrong.
Options ReadOptions(const std::map<std::string, std::string>& values, const std::string& dir) {
  Options options;
  options.config_path = dir + "/config.xml";
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };
  if (const std::string* mib = value("--write-memory")) {
    options.write_memory = iscsi::WriteMemoryFromOption(*mib);
  }
  if (const std::string* file = value("--config")) {
    std::error_code ec;
    options.config_path =
        iscsi::FilePathFromOption("--config", *file, std::filesystem::current_path(ec));
  }
  if (const std::string* file = value("--metrics-file")) {
    std::error_code ec;
    options.metrics_file =
        iscsi::FilePathFromOption("--metrics-file", *file, std::filesystem::current_path(ec));
  }
  if (const std::string* state = value("--state-dir")) {
    options.state_dir = iscsi::StateFolderFromOption(*state);
  } else {
    options.state_dir = DefaultStateDir(dir, value("--config") != nullptr);
  }
  return options;
}

// Ctrl+C and SIGTERM (stop) and SIGHUP (read config.xml again) arrive as readable data for the
// accept loop, on no thread at random.
int WatchStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return signalfd(-1, &stop_signals, SFD_CLOEXEC);
}

// Opens the state folder and the image, listens and serves until a stop signal arrives on
// `stop_fd`; the program's exit status.
// Every image as its logical unit, counted on its way to the disk when someone reads the counts.
iscsi::OpenUnit MeteredOpener(iscsi::OpenUnit open, iscsi::Metrics* metrics) {
  if (metrics == nullptr) return open;
  return [open = std::move(open), metrics](const iscsi::UnitSettings& unit) {
    std::shared_ptr<iscsi::Lun> disk = open(unit);
    iscsi::LunMetrics& counts = metrics->Unit(unit.first_id, unit.image_path);
    return std::shared_ptr<iscsi::Lun>(new iscsi::MeteredLun(*disk, counts),
                                       [disk](iscsi::Lun* metered) { delete metered; });
  };
}

int Serve(const iscsi::TargetSettings& settings, const iscsi::ProgramPaths& paths,
          const Options& options, iscsi::Console& console, int stop_fd) {
  std::shared_ptr<const iscsi::StateFolder> state;
  try {
    state = iscsi::StateFolder::Open(settings.state_dir);
  } catch (const iscsi::StateError& e) {
    return Refuse(e.what());
  }
  std::unique_ptr<iscsi::Metrics> metrics;
  if (!options.metrics_file.empty()) {
    metrics = std::make_unique<iscsi::Metrics>(std::string(cli::Version()));
  }
  const iscsi::OpenUnit open = MeteredOpener(iscsi::DiskOpener(state, console), metrics.get());
  iscsi::TargetRegistry registry;
  iscsi::Server server(registry, settings.write_memory, console);
  server.SetMetrics(metrics.get());
  try {
    iscsi::ServedChange served = iscsi::PlanChange(iscsi::Served{}, settings, open);
    server.Listen(*served.next);
    iscsi::ApplyChange(served, registry);
  } catch (const std::exception& e) {
    return Refuse(e.what());
  }
  std::unique_ptr<iscsi::MetricsWriter> metrics_writer;
  if (metrics) {
    const auto text = [&server, m = metrics.get()] {
      const iscsi::WriteMemory& memory = server.write_memory();
      return m->Text(memory.reserved() + memory.borrowed(), memory.budget());
    };
    // A file that cannot be written is told at the start, not found missing by a dashboard.
    if (const int error = iscsi::ReplaceMetricsFile(options.metrics_file, text())) {
      return Refuse("the metrics file " + options.metrics_file + " cannot be written: " +
                    std::strerror(error) + "; choose another (--metrics-file PATH)");
    }
    metrics_writer =
        std::make_unique<iscsi::MetricsWriter>(options.metrics_file, text, console, kMetricsPeriod);
  }

  const auto banner =
      iscsi::StartBanner(settings, iscsi::WriteProtectedImages(*registry.Current()));
  for (const iscsi::BannerLine& line : banner) console.Line(line.level, line.text);
  if (const int refusal = iscsi::io::SharedIoEngineRefusal()) {
    // Still correct, but each command at the disk holds a thread: worth an administrator's look.
    console.Line(iscsi::kEvents,
                 std::string("disk I/O: a pool of threads, since the kernel refuses "
                             "io_uring (") +
                     std::strerror(refusal) + ")");
  } else {
    console.Line(iscsi::kEvents, "disk I/O: io_uring");
  }
  // The whole banner is out before the first initiator is served, so the first look at the
  // console finds it complete.
  iscsi::FlushConsole(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // Every portal listens: a service manager may count the target as started.
  const std::string ready = banner.empty() ? "listening" : banner.front().text;
  platform::service::Ready(ready);

  const bool on_terminal = iscsi::OnTerminal();
  server.Run(stop_fd, [&] {
    if (iscsi::TerminalHungUp(on_terminal)) return false;
    platform::service::Reloading();
    iscsi::Reload(paths, server, registry, open, console);
    platform::service::Ready(ready);
    return true;
  });
  platform::service::Stopping();
  if (metrics_writer) metrics_writer->Stop();  // the counts as the last connection left them
  console.Line(iscsi::kErrorsOnly, "stopped");
  // A console that has stopped reading does not keep the program from ending.
  iscsi::FlushConsole(std::chrono::steady_clock::now() + kLastWords);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up, or a closed pipe on stdout (even for the first warning or refusal),
  // is an error of that write, never the silent end of the program.
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_journal = platform::service::StdoutIsJournal();
  if (g_journal) iscsi::MarkLinesForJournal();
  const std::string dir = ProgramDirectory();
  if (argc > 1 && std::string(argv[1]) == "set-secrets")
    return iscsi::SetSecretsCommand({argv + 2, argv + argc}, dir + "/config.xml");
  const cli::Program program{
      "vandelor", HelpText(dir), {"--write-memory", "--state-dir", "--config", "--metrics-file"}};
  const auto command_line = cli::ReadCommandLine({argv + 1, argv + argc}, program);
  if (!command_line.run) return cli::Tell(command_line);
  Options options;
  try {
    options = ReadOptions(command_line.values, dir);
  } catch (const iscsi::SettingsError& e) {
    return cli::Tell(cli::UsageError(program, e.what()));
  }
  const std::string& config_path = options.config_path;

  // Relative image paths keep meaning what they meant when config.xml lay beside the program.
  const iscsi::ProgramPaths paths{config_path, dir, options.write_memory, options.state_dir};
  iscsi::TargetSettings settings;
  try {
    settings = iscsi::ReadSettings(paths);
  } catch (const iscsi::SettingsError& e) {
    return Refuse(std::string(e.what()) + " (in " + config_path + ")");
  } catch (const std::exception& e) {
    return Refuse(e.what());  // the reader names the file itself
  }
  iscsi::WriteConsoleInBackground();
  iscsi::Console console(settings.debug_level);

  const int stop_fd = WatchStopSignals();
  if (stop_fd < 0) return Refuse("cannot watch for Ctrl+C");
  const int status = Serve(settings, paths, options, console, stop_fd);
  close(stop_fd);
  return status;
}
