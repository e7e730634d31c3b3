// vandelor: serves the disk image named in config.xml (beside this program) over iSCSI.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "cli/command_line.h"
#include "config/config_file.h"
#include "iscsi/banner.h"
#include "iscsi/console.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/server.h"
#include "iscsi/set_secrets.h"
#include "iscsi/settings.h"
#include "iscsi/state_folder.h"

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

int Refuse(const std::string& why) {
  // After the lines already given to the console, if it takes them in time.
  iscsi::FlushConsole(std::chrono::steady_clock::now() + kLastWords);
  // One line: control characters, from config.xml as from the wire, show as '?'.
  std::printf("vandelor cannot start: %s\n", iscsi::PrintableLine(why).c_str());
  std::fflush(stdout);
  // A terminal host (the panel's tmux) may notice the exit before it has read the line from the
  // terminal and lose it; the reason is the one line the user needs, so stay a moment.
  if (isatty(STDOUT_FILENO) == 1) sleep(1);
  return 1;
}

std::string HelpText(const std::string& dir) {
  std::string help =
      "Usage: vandelor [--write-memory MIB] [--state-dir DIR] [--help | --version]\n"
      "       vandelor set-secrets --host NAME ... (see vandelor set-secrets --help)\n\n";
  help += "The vandelor iSCSI target. It reads " + dir + "/config.xml\n";
  help += "(the control panel vandelor_gui writes it on Start) and serves the disk image\n";
  help += "named there until Ctrl+C or SIGTERM.\n\n";
  help += "  --write-memory MIB  the memory for write data received and not yet written to\n";
  help += "                      the image, all sessions together, in MiB (default " +
          std::to_string(iscsi::kDefaultWriteMemory / iscsi::kMiB) + ", at least " +
          std::to_string(iscsi::kMinWriteMemory / iscsi::kMiB) + ").\n";
  help += "                      Initiators are asked for no more data than fits; each\n";
  help += "                      session keeps room for one 4 MiB command.\n";
  help += "  --state-dir DIR     the folder that keeps what outlives a restart: reservations\n";
  help += "                      kept with APTPL and the mark of an unfinished sanitize.\n";
  help += "                      Made with mode 0700 when missing; it must belong to the\n";
  help += "                      target's user and be writable by no one else. Default:\n";
  help += "                      " + iscsi::DefaultStateFolder(dir) + "\n";
  help += "  --help              show this text and exit\n";
  help += "  --version           show the version and exit\n\n";
  help += "Ports below 1024, such as iSCSI's 3260, need the cap_net_bind_service capability:\n";
  help += "  sudo setcap cap_net_bind_service=+ep " + dir + "/vandelor\n";
  return help;
}

// A CHAP secret in a file other users can read is told, not refused: the target still runs.
void WarnOfOpenSecrets(const config::TargetFile& file, const std::string& config_path) {
  if ((file.host_target_pwd.empty() && file.host_initiator_pwd.empty()) ||
      (file.file_mode & 077) == 0) {
    return;
  }
  char mode[16];  // room for any unsigned value, though a mode has four digits
  std::snprintf(mode, sizeof mode, "%04o", file.file_mode);
  iscsi::Console(iscsi::kErrorsOnly)
      .Error("warning: " + config_path + " holds a CHAP secret and is open to other users" +
             " (mode " + mode + "): chmod 600 it");
}

// Ctrl+C and SIGTERM arrive as readable data for the accept loop, on no thread at random.
int WatchStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return signalfd(-1, &stop_signals, SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up, or a closed pipe on stdout (even for the first warning or refusal),
  // is an error of that write, never the silent end of the program.
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = ProgramDirectory();
  const std::string config_path = dir + "/config.xml";
  if (argc > 1 && std::string(argv[1]) == "set-secrets") {
    return iscsi::SetSecretsCommand({argv + 2, argv + argc}, config_path);
  }

  const cli::Program program{"vandelor", HelpText(dir), {"--write-memory", "--state-dir"}};
  const auto command_line = cli::ReadCommandLine({argv + 1, argv + argc}, program);
  if (!command_line.run) return cli::Tell(command_line);
  std::size_t write_memory = iscsi::kDefaultWriteMemory;
  if (const auto it = command_line.values.find("--write-memory"); it != command_line.values.end()) {
    try {
      write_memory = iscsi::WriteMemoryFromOption(it->second);
    } catch (const iscsi::SettingsError& e) {
      return cli::Tell(cli::UsageError(program, e.what()));
    }
  }
  std::string state_dir = iscsi::DefaultStateFolder(dir);
  if (const auto it = command_line.values.find("--state-dir"); it != command_line.values.end()) {
    try {
      state_dir = iscsi::StateFolderFromOption(it->second);
    } catch (const iscsi::SettingsError& e) {
      return cli::Tell(cli::UsageError(program, e.what()));
    }
  }

  iscsi::TargetSettings settings;
  try {
    const config::TargetFile file = config::ReadTargetFile(config_path);
    WarnOfOpenSecrets(file, config_path);
    settings = iscsi::SettingsFromFile(file, dir);
    settings.write_memory = write_memory;
    settings.state_dir = state_dir;
  } catch (const iscsi::SettingsError& e) {
    return Refuse(std::string(e.what()) + " (in " + config_path + ")");
  } catch (const std::exception& e) {
    return Refuse(e.what());  // the reader names the file itself
  }
  iscsi::WriteConsoleInBackground();
  iscsi::Console console(settings.debug_level);

  const int stop_fd = WatchStopSignals();
  if (stop_fd < 0) return Refuse("cannot watch for Ctrl+C");

  std::shared_ptr<const iscsi::StateFolder> state;
  try {
    state = iscsi::StateFolder::Open(settings.state_dir);
    for (const std::string& line : iscsi::TakeOverOldStateFiles(settings.image_path, *state)) {
      console.Error(line);
    }
  } catch (const iscsi::StateError& e) {
    return Refuse(e.what());
  }

  std::unique_ptr<iscsi::Lun> disk;
  try {
    disk = iscsi::OpenDisk({settings.lun, settings.image_path, settings.capacity_sectors, state});
  } catch (const std::exception& e) {
    return Refuse(std::string(e.what()) + " (lun path \"" + settings.image_path +
                  "\", lun capacity " + std::to_string(settings.capacity_sectors) + ")");
  }

  iscsi::Server server(settings, *disk, console);
  try {
    server.Listen();
  } catch (const std::exception& e) {
    return Refuse(e.what());
  }

  for (const iscsi::BannerLine& line : iscsi::StartBanner(settings, disk->WriteProtected()))
    console.Line(line.level, line.text);
  // The whole banner is out before the first initiator is served, so the first look at the
  // console finds it complete.
  iscsi::FlushConsole(std::chrono::steady_clock::now() + std::chrono::seconds(1));

  server.Run(stop_fd);
  close(stop_fd);
  console.Line(iscsi::kErrorsOnly, "stopped");
  // A console that has stopped reading does not keep the program from ending.
  iscsi::FlushConsole(std::chrono::steady_clock::now() + kLastWords);
  return 0;
}
