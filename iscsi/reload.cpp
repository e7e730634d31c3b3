/*
 * Turns config.xml into the settings the target serves, and puts a re-read of it in force while
 * the target runs. Reload reads the settings, plans the change against the registry's current
 * configuration using an OpenUnit such as the one DiskOpener builds, and has the server listen on
 * the result. Only then does it apply the change and close what the new configuration no longer
 * uses, so a throw before that point leaves the running configuration as it was. OnTerminal and
 * TerminalHungUp tell a terminal hang-up apart from a reload request.
 */
#include "iscsi/reload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "iscsi/scsi/disk.h"

namespace vandelor::iscsi {
namespace {

bool HoldsSecret(const config::TargetFile& file) {
  for (const config::TargetEntry& t : file.targets) {
    for (const config::HostEntry& h : t.hosts) {
      if (!h.target_pwd.empty() || !h.initiator_pwd.empty()) return true;
    }
  }
  return false;
}

}  // namespace

TargetSettings ReadSettings(const ProgramPaths& paths) {
  const config::TargetFile file = config::ReadTargetFile(paths.config_path);
  // 077 masks the group and other permission bits: mode 0640 with any CHAP password set gives the
  // warning, but the file is still used.
  if (HoldsSecret(file) && (file.file_mode & 077) != 0) {
    char mode[16];  // room for any unsigned value, though a mode has four digits
    std::snprintf(mode, sizeof mode, "%04o", file.file_mode);
    Console(kErrorsOnly)
        .Error("warning: " + paths.config_path + " holds a CHAP secret and is open to other users" +
               " (mode " + mode + "): chmod 600 it");
  }
  TargetSettings settings = SettingsFromFile(file, paths.app_dir);
  settings.write_memory = paths.write_memory;
  settings.state_dir = paths.state_dir;
  return settings;
}

OpenUnit DiskOpener(std::shared_ptr<const StateFolder> state, Console& console) {
  // The lambda keeps console by reference, so the Console must outlive every call of the returned
  // OpenUnit.
  return [state = std::move(state), &console](const UnitSettings& unit) -> std::shared_ptr<Lun> {
    try {
      for (const std::string& line : TakeOverOldStateFiles(unit.image_path, *state)) {
        console.Error(line);
      }
      return OpenDisk({unit.first_id, unit.image_path, unit.capacity_sectors, state,
                       [&console](const std::string& text) { console.Error(text); }});
    } catch (const StateError&) {
      throw;  // names the state folder itself
    } catch (const std::exception& e) {
      // Any other failure is rethrown as runtime_error with the image path and capacity appended,
      // so its original type is lost.
      throw std::runtime_error(std::string(e.what()) + " (lun path \"" + unit.image_path +
                               "\", lun capacity " + std::to_string(unit.capacity_sectors) + ")");
    }
  };
}

std::set<std::string> WriteProtectedImages(const Served& served) {
  std::set<std::string> images;
  for (const auto& [key, unit] : served.units) {
    if (unit.unit->WriteProtected()) images.insert(unit.settings.image_path);
  }
  return images;
}

bool OnTerminal() {
  return isatty(STDIN_FILENO) == 1 || isatty(STDOUT_FILENO) == 1;
}

bool TerminalHungUp(bool was_on_terminal) {
  if (!was_on_terminal) return false;
  // Opening /dev/tty fails once the process has no controlling terminal, and that is taken as a
  // hang-up.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return true;
  ::close(tty);
  return false;
}

void Reload(const ProgramPaths& paths, Server& server, TargetRegistry& registry,
            const OpenUnit& open, Console& console) {
  ServedChange change;
  try {
    const TargetSettings settings = ReadSettings(paths);
    change = PlanChange(*registry.Current(), settings, open);
    // Listen runs before ApplyChange, so a failure to listen also leaves the registry untouched.
    server.Listen(*change.next);
  } catch (const SettingsError& e) {
    console.Error("config.xml not taken, the running configuration stays: " +
                  PrintableLine(std::string(e.what()) + " (in " + paths.config_path + ")"));
    return;
  } catch (const std::exception& e) {
    console.Error("config.xml not taken, the running configuration stays: " +
                  PrintableLine(e.what()));
    return;
  }
  ApplyChange(change, registry);
  server.CloseUnused(*change.next);
  std::string said;
  // Joins the parts with "; ", so {"a", "b"} gives "a; b".
  for (const std::string& part : change.said) said += (said.empty() ? "" : "; ") + part;
  console.Line(kErrorsOnly, "config.xml read again: " + (said.empty() ? "nothing changed" : said));
}

}  // namespace vandelor::iscsi
