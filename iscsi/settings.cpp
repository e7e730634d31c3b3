/*
 * Turns the parsed config.xml entries into checked TargetSettings, and checks the paths and sizes
 * given on the command line. Each target, host and LUN is converted in turn. A bad value raises a
 * SettingsError that names the setting and quotes the value, and when the file has more than one
 * entry at any level, the message also says which entry. Once all are converted, duplicate names
 * and LUN ids are refused. UnitsOf then groups LUNs by the resolved image path and refuses one
 * image given two capacities.
 */
#include "iscsi/settings.h"

#include <arpa/inet.h>
#include <limits.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "config/decimal_text.h"
#include "iscsi/console.h"
#include "iscsi/pdu/text_codec.h"
#include "iscsi/scsi/block_image.h"

namespace vandelor::iscsi {
namespace {

[[noreturn]] void Fail(const std::string& setting, const std::string& value,
                       const std::string& why) {
  // Example: target port "0" is out of range (1 to 65535).
  throw SettingsError(setting + " \"" + value + "\" " + why);
}

std::int64_t Whole(const std::string& setting, const std::string& value, std::int64_t min,
                   std::int64_t max) {
  std::int64_t n = 0;
  try {
    n = StrToInt64(value);
  } catch (const ConversionError&) {
    Fail(setting, value, "is not a whole number");
  }
  // Both bounds are inclusive.
  if (n < min || n > max) {
    Fail(setting, value,
         "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
  }
  return n;
}

}  // namespace

void CheckChapSecrets(const std::string& target_secret, const std::string& initiator_secret) {
  if (target_secret.empty() && !initiator_secret.empty()) {
    throw SettingsError(
        "host initiator_pwd is set but target_pwd is empty: the target proves itself with "
        "initiator_pwd only after the initiator has proved itself with target_pwd; set "
        "target_pwd too, or leave both empty");
  }
  const auto check_length = [](const char* name, const std::string& secret) {
    // An empty secret passes this check; only a non-empty one must reach kMinChapSecret bytes.
    if (!secret.empty() && secret.size() < kMinChapSecret) {
      throw SettingsError(std::string("host ") + name + " is shorter than " +
                          std::to_string(kMinChapSecret) +
                          " bytes: a short CHAP secret can be found from one overheard login; "
                          "choose a longer one");
    }
  };
  check_length("target_pwd", target_secret);
  check_length("initiator_pwd", initiator_secret);
  // Two empty secrets pass, since they mean CHAP off.
  if (!initiator_secret.empty() && initiator_secret == target_secret) {
    throw SettingsError(
        "host target_pwd and initiator_pwd are the same: each direction of mutual CHAP needs a "
        "secret of its own (RFC 7143), or an answer of one side could pass for the other's");
  }
}

namespace {

PortalTarget TargetFrom(const config::TargetEntry& file) {
  PortalTarget t;
  t.name = file.name;
  if (t.name.empty()) Fail("target name", t.name, "is empty");
  if (t.name.size() > 223) Fail("target name", t.name, "is longer than 223 bytes");
  // Compared as unsigned bytes, so UTF-8 bytes of 0x80 and up pass, while a space, any control
  // byte and DEL refuse.
  for (unsigned char c : t.name) {
    if (c <= ' ' || c == 0x7F) Fail("target name", t.name, "contains blanks or controls");
  }

  t.ip = file.ip;
  in_addr v4{};
  in6_addr v6{};
  // The address is accepted if it parses as either family; a host name is refused.
  if (inet_pton(AF_INET, t.ip.c_str(), &v4) != 1 && inet_pton(AF_INET6, t.ip.c_str(), &v6) != 1) {
    Fail("target ip", t.ip, "is not an IPv4 or IPv6 address");
  }
  // The ranges fit in 16 bits, so the casts keep the value; port 0 is refused but portal group 0
  // is allowed.
  t.port = static_cast<std::uint16_t>(Whole("target port", file.port, 1, 65535));
  t.portal_group = static_cast<std::uint16_t>(Whole("target portal", file.portal, 0, 65535));
  return t;
}

HostSettings HostFrom(const config::HostEntry& file) {
  HostSettings h;
  h.initiator_name = file.name;
  if (h.initiator_name.empty()) {
    Fail("host name", h.initiator_name, "is empty: name the initiator that may log in");
  }
  // The secrets themselves never appear in a message: the console is shown in the panel.
  h.target_secret = file.target_pwd;
  h.initiator_secret = file.initiator_pwd;
  CheckChapSecrets(h.target_secret, h.initiator_secret);
  return h;
}

LunSettings LunFrom(const config::LunEntry& file, const std::string& app_dir) {
  LunSettings l;
  l.id = static_cast<std::uint64_t>(Whole("lun id", file.id, 0, 16383));
  // Read as a number first, so text gives "not a whole number" and any other number gives "not
  // supported".
  if (Whole("lun type", file.type, 0, 0x7FFFFFFF) != 0) {
    Fail("lun type", file.type, "is not supported: only type 0 (disk) is served");
  }
  l.image_path = file.path;
  if (l.image_path.empty()) Fail("lun path", l.image_path, "is empty: choose a disk image");
  // A Ceph image's name is the cluster's, not a place in the file system: taken as it is.
  const bool rbd = scsi::IsRbdPath(l.image_path);
  // A relative path is joined to app_dir with one slash: "/opt/v" and "disk.img" give
  // "/opt/v/disk.img"; with an empty app_dir the path stays relative.
  if (!rbd && l.image_path.front() != '/') {
    l.image_path = app_dir + (app_dir.empty() || app_dir.back() == '/' ? "" : "/") + l.image_path;
  }
  // 0 for a Ceph image: the image's size, whatever it is when served.
  l.capacity_sectors = static_cast<std::uint64_t>(
      Whole("lun capacity", file.capacity, rbd ? 0 : 1, std::int64_t{1} << 54));
  return l;
}

// Runs `check`; with more than one target, host or LUN in the file, a refusal says which one
// it is about.
template <typename Check>
auto Within(bool several, const std::string& where, Check check) {
  try {
    return check();
  } catch (const SettingsError& e) {
    // With one entry at every level the message is passed on as it is; otherwise the entry is
    // appended, as in "... (target t1)".
    if (!several) throw;
    throw SettingsError(std::string(e.what()) + " (" + where + ")");
  }
}

// The image's own path where it can be found, so that two spellings of one file are one unit.
// A Ceph image's name has one spelling (OpenRbdImage refuses any other); resolving it as a file
// would find whatever the current folder holds under that name.
std::string UnitKey(const std::string& path) {
  if (scsi::IsRbdPath(path)) return path;
  char resolved[PATH_MAX];
  // When realpath fails, for example because the file does not exist yet, the key is the path as
  // written, so two spellings of such a file stay two units.
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

void RefuseDuplicates(const TargetSettings& s) {
  std::set<std::string> targets;
  for (const PortalTarget& t : s.targets) {
    // Names are compared in lower case, so two that differ only in case count as the same name.
    if (!targets.insert(LowerCase(t.name)).second) {
      Fail("target name", t.name, "is given twice: each target needs a name of its own");
    }
    // The host set is per target and the id set per host: one host name may appear in two targets,
    // and one LUN id in two hosts.
    std::set<std::string> hosts;
    for (const HostSettings& h : t.hosts) {
      if (!hosts.insert(LowerCase(h.initiator_name)).second) {
        Fail("host name", h.initiator_name, "is given twice in target " + t.name);
      }
      std::set<std::uint64_t> ids;
      for (const LunSettings& l : h.luns) {
        if (!ids.insert(l.id).second) {
          Fail("lun id", std::to_string(l.id),
               "is given twice in host " + h.initiator_name + " of target " + t.name);
        }
      }
    }
  }
  UnitsOf(s);  // refuses one image with two capacities
}

}  // namespace

std::vector<UnitSettings> UnitsOf(const TargetSettings& settings) {
  std::vector<UnitSettings> units;
  std::map<std::string, std::size_t> by_key;
  for (const PortalTarget& t : settings.targets) {
    for (const HostSettings& h : t.hosts) {
      for (const LunSettings& l : h.luns) {
        // The value stored with a new key is the index the unit is about to get, so the first LUN
        // seen for an image gives the unit its path and id.
        const auto [it, added] = by_key.emplace(UnitKey(l.image_path), units.size());
        if (added) {
          units.push_back({l.image_path, l.id, l.capacity_sectors});
        } else if (units[it->second].capacity_sectors != l.capacity_sectors) {
          const UnitSettings& first = units[it->second];
          Fail("lun path", l.image_path,
               "is given with two capacities (" + std::to_string(first.capacity_sectors) + " and " +
                   std::to_string(l.capacity_sectors) +
                   " sectors): one image is one disk, of one size");
        }
      }
    }
  }
  return units;
}

std::string UnitKeyOf(const std::string& image_path) {
  return UnitKey(image_path);
}

TargetSettings SettingsFromFile(const config::TargetFile& file, const std::string& app_dir) {
  TargetSettings s;
  s.debug_level = static_cast<int>(Whole("console debug_level", file.console_debug_level, 0, 3));
  // Decided before any conversion: one target with one host and two LUNs already makes it true, so
  // every message then names its entry.
  bool several = file.targets.size() > 1;
  for (const config::TargetEntry& t : file.targets) {
    several = several || t.hosts.size() > 1;
    for (const config::HostEntry& h : t.hosts) several = several || h.luns.size() > 1;
  }
  for (const config::TargetEntry& tf : file.targets) {
    PortalTarget& t = s.targets.emplace_back(
        Within(several, "target " + tf.name, [&] { return TargetFrom(tf); }));
    for (const config::HostEntry& hf : tf.hosts) {
      const std::string where = "host " + hf.name + " of target " + tf.name;
      HostSettings& h = t.hosts.emplace_back(Within(several, where, [&] { return HostFrom(hf); }));
      for (const config::LunEntry& lf : hf.luns) {
        h.luns.push_back(
            Within(several, "lun " + lf.id + " of " + where, [&] { return LunFrom(lf, app_dir); }));
      }
    }
  }
  // Checked after the loop, so an empty target list in the file is the only way to reach it.
  if (s.targets.empty()) throw SettingsError("config.xml names no target");
  RefuseDuplicates(s);
  return s;
}

std::size_t WriteMemoryFromOption(const std::string& mib) {
  std::size_t value = 0;
  // At most ten digits keeps stoull within range; empty text or any non-digit refuses before
  // stoull is called.
  bool digits = !mib.empty() && mib.size() <= 10;
  for (const char c : mib) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) value = static_cast<std::size_t>(std::stoull(mib)) * kMiB;
  // The bounds apply to the size in bytes: "0" gives 0, which is below kMinWriteMemory and
  // refused.
  if (!digits || value < kMinWriteMemory || value > kMaxWriteMemory) {
    throw SettingsError("--write-memory takes a whole number of MiB from " +
                        std::to_string(kMinWriteMemory / kMiB) + " to " +
                        std::to_string(kMaxWriteMemory / kMiB) + ", not \"" + mib + "\"");
  }
  return value;
}

std::string DefaultStateFolder(const std::string& app_dir) {
  // An empty app_dir gives "/state".
  return app_dir + (!app_dir.empty() && app_dir.back() == '/' ? "" : "/") + "state";
}

std::string ServiceStateFolder(const StateEnvironment& env) {
  std::string_view list = env.state_directory;
  // A colon-separated list: the first absolute entry other than "/" wins, so "rel:/var/lib/x"
  // gives "/var/lib/x".
  while (!list.empty()) {
    const std::string_view first = list.substr(0, list.find(':'));
    if (first.size() > 1 && first.front() == '/') return StateFolderFromOption(std::string(first));
    // The min keeps remove_prefix in range on the last entry, which has no colon after it.
    list.remove_prefix(std::min(list.size(), first.size() + 1));
  }
  if (env.root) return "/var/lib/vandelor";
  // Trailing slashes are cut before the rest is added: a home of "/home/u/" gives
  // "/home/u/.local/state/vandelor".
  const auto under = [](std::string folder, const char* rest) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return StateFolderFromOption(folder + rest);
  };
  // As the XDG base directories have it: a relative value is to be ignored.
  if (!env.xdg_state_home.empty() && env.xdg_state_home.front() == '/') {
    return under(env.xdg_state_home, "/vandelor");
  }
  if (!env.home.empty() && env.home.front() == '/') {
    return under(env.home, "/.local/state/vandelor");
  }
  // An empty result means no usable folder was found in the environment.
  return {};
}

std::string FilePathFromOption(const std::string& option, const std::string& file,
                               const std::string& cwd) {
  bool usable = !file.empty() && file.size() < PATH_MAX;
  for (const unsigned char c : file) {
    if (c < ' ' || c == 0x7F) usable = false;
  }
  if (!usable) {
    throw SettingsError(option + " takes the path of a file, not \"" + PrintableLine(file) + "\"");
  }
  // An absolute path is returned as given; a relative one is joined to cwd with one slash.
  if (file.front() == '/') return file;
  return cwd + (!cwd.empty() && cwd.back() == '/' ? "" : "/") + file;
}

std::string StateFolderFromOption(const std::string& dir) {
  // Absolute, as the target is started from anywhere (the panel's console, a service) and the
  // folder must be the same each time.
  bool usable = dir.size() > 1 && dir.front() == '/' && dir.size() < PATH_MAX;
  for (const unsigned char c : dir) {
    if (c < ' ' || c == 0x7F) usable = false;
  }
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!usable || folder == "/") {
    // Shown with its control characters as '?': the message is one line on a terminal.
    throw SettingsError("--state-dir takes the absolute path of a folder, not \"" +
                        PrintableLine(dir) + "\"");
  }
  return folder;
}

}  // namespace vandelor::iscsi
