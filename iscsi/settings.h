// The target's settings, taken from config.xml and checked before anything is opened.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "iscsi/session/write_memory.h"

namespace vandelor::iscsi {

// One LUN a host sees: its number there and the image behind it. One image named under
// several hosts or targets is one logical unit.
struct LunSettings {
  std::uint64_t id = 0;
  // Absolute: a relative path is taken from the application directory. A Ceph image's
  // (rbd:POOL/IMAGE) is kept as written.
  std::string image_path;
  std::uint64_t capacity_sectors = 0;  // 0 only for a Ceph image: its own size, followed
};

// An initiator allowed into a target, with the LUNs it sees there.
struct HostSettings {
  std::string initiator_name;
  // CHAP secrets. target_secret (target_pwd) set: the initiator must prove it knows it.
  // initiator_secret (initiator_pwd) set as well: the target proves it knows that one when the
  // initiator asks (mutual CHAP).
  std::string target_secret;
  std::string initiator_secret;
  std::vector<LunSettings> luns;
};

struct PortalTarget {
  std::string name;
  std::string ip;
  std::uint16_t port = 3260;
  std::uint16_t portal_group = 1;
  std::vector<HostSettings> hosts;
};

struct TargetSettings {
  int debug_level = 1;
  std::vector<PortalTarget> targets;  // in the file's order, never empty once read
  // Write data held in memory at once, all sessions together: from the command line, not
  // config.xml.
  std::size_t write_memory = kDefaultWriteMemory;
  // The folder that keeps what outlives a restart (StateFolder): DefaultStateFolder, or the
  // command line's --state-dir.
  std::string state_dir;
};

// Every image served once, with the LUN number of its first mention (which its device names
// derive from) and its capacity; in the order of the file.
struct UnitSettings {
  std::string image_path;
  std::uint64_t first_id = 0;
  std::uint64_t capacity_sectors = 0;
};
// Throws SettingsError for one image given with two capacities.
std::vector<UnitSettings> UnitsOf(const TargetSettings& settings);
// What tells two images apart: the resolved path where the file can be found; a Ceph image's
// path as written.
std::string UnitKeyOf(const std::string& image_path);

// A setting the target cannot start with; the message names the setting and its value.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shortest CHAP secret accepted: RFC 7143 asks for 96 bits where the link is not
// encrypted, since a login overheard gives what is needed to try guesses offline.
inline constexpr std::size_t kMinChapSecret = 12;

// The rules a host's pair of CHAP secrets must keep (either may be empty: no CHAP, or one-way);
// SettingsError naming the rule broken, never a secret.
void CheckChapSecrets(const std::string& target_secret, const std::string& initiator_secret);

TargetSettings SettingsFromFile(const config::TargetFile& file, const std::string& app_dir);

// The write memory in bytes from the command line's value in MiB; SettingsError (naming the
// option, the value and the range) when it is not a whole number in range.
inline constexpr std::size_t kMaxWriteMemory = std::size_t{1} << 40;
std::size_t WriteMemoryFromOption(const std::string& mib);

// The state folder when the command line names none: "state" in the application directory,
// beside config.xml.
std::string DefaultStateFolder(const std::string& app_dir);

// Where a target whose config.xml was named with --config keeps its state when --state-dir names
// no folder. Not beside that file: its folder (/etc/vandelor for a service) holds nothing the
// target writes, and may not be writable at all.
struct StateEnvironment {
  std::string state_directory;  // $STATE_DIRECTORY, which systemd sets from StateDirectory=
  std::string xdg_state_home;   // $XDG_STATE_HOME
  std::string home;             // $HOME
  bool root = false;            // the target runs as root
};
// The first absolute folder of state_directory (a list separated by colons); else
// /var/lib/vandelor for root; else the user's own: xdg_state_home/vandelor when absolute, or
// home/.local/state/vandelor. Empty when none of them can be told.
std::string ServiceStateFolder(const StateEnvironment& env);

// A file named by an option (--config, --metrics-file), absolute (a relative one is taken from
// `cwd`); SettingsError (naming the option and the value) when it is empty or holds control
// characters.
std::string FilePathFromOption(const std::string& option, const std::string& file,
                               const std::string& cwd);
// The state folder from the command line's --state-dir, without trailing slashes; SettingsError
// (naming the option and the value) unless it is an absolute path of printable characters.
std::string StateFolderFromOption(const std::string& dir);

}  // namespace vandelor::iscsi
