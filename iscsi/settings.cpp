#include "iscsi/settings.h"

#include <arpa/inet.h>
#include <limits.h>

#include <algorithm>
#include <string_view>

#include "config/decimal_text.h"
#include "iscsi/console.h"

namespace vandelor::iscsi {
namespace {

[[noreturn]] void Fail(const std::string& setting, const std::string& value,
                       const std::string& why) {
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
    if (!secret.empty() && secret.size() < kMinChapSecret) {
      throw SettingsError(std::string("host ") + name + " is shorter than " +
                          std::to_string(kMinChapSecret) +
                          " bytes: a short CHAP secret can be found from one overheard login; "
                          "choose a longer one");
    }
  };
  check_length("target_pwd", target_secret);
  check_length("initiator_pwd", initiator_secret);
  if (!initiator_secret.empty() && initiator_secret == target_secret) {
    throw SettingsError(
        "host target_pwd and initiator_pwd are the same: each direction of mutual CHAP needs a "
        "secret of its own (RFC 7143), or an answer of one side could pass for the other's");
  }
}

TargetSettings SettingsFromFile(const config::TargetFile& file, const std::string& app_dir) {
  TargetSettings s;
  s.debug_level = static_cast<int>(Whole("console debug_level", file.console_debug_level, 0, 3));

  s.target_name = file.target_name;
  if (s.target_name.empty()) Fail("target name", s.target_name, "is empty");
  if (s.target_name.size() > 223) Fail("target name", s.target_name, "is longer than 223 bytes");
  for (unsigned char c : s.target_name) {
    if (c <= ' ' || c == 0x7F) Fail("target name", s.target_name, "contains blanks or controls");
  }

  s.ip = file.target_ip;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.ip.c_str(), &v4) != 1 && inet_pton(AF_INET6, s.ip.c_str(), &v6) != 1) {
    Fail("target ip", s.ip, "is not an IPv4 or IPv6 address");
  }
  s.port = static_cast<std::uint16_t>(Whole("target port", file.target_port, 1, 65535));
  s.portal_group = static_cast<std::uint16_t>(Whole("target portal", file.target_portal, 0, 65535));

  s.initiator_name = file.host_name;
  if (s.initiator_name.empty()) {
    Fail("host name", s.initiator_name, "is empty: name the initiator that may log in");
  }
  // The secrets themselves never appear in a message: the console is shown in the panel.
  s.target_secret = file.host_target_pwd;
  s.initiator_secret = file.host_initiator_pwd;
  CheckChapSecrets(s.target_secret, s.initiator_secret);

  s.lun = static_cast<std::uint64_t>(Whole("lun id", file.lun_id, 0, 16383));
  if (Whole("lun type", file.lun_type, 0, 0x7FFFFFFF) != 0) {
    Fail("lun type", file.lun_type, "is not supported: only type 0 (disk) is served");
  }
  s.image_path = file.lun_path;
  if (s.image_path.empty()) Fail("lun path", s.image_path, "is empty: choose a disk image");
  if (s.image_path.front() != '/') {
    s.image_path = app_dir + (app_dir.empty() || app_dir.back() == '/' ? "" : "/") + s.image_path;
  }
  s.capacity_sectors = static_cast<std::uint64_t>(
      Whole("lun capacity", file.lun_capacity, 1, std::int64_t{1} << 54));
  return s;
}

std::size_t WriteMemoryFromOption(const std::string& mib) {
  std::size_t value = 0;
  bool digits = !mib.empty() && mib.size() <= 10;
  for (const char c : mib) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) value = static_cast<std::size_t>(std::stoull(mib)) * kMiB;
  if (!digits || value < kMinWriteMemory || value > kMaxWriteMemory) {
    throw SettingsError("--write-memory takes a whole number of MiB from " +
                        std::to_string(kMinWriteMemory / kMiB) + " to " +
                        std::to_string(kMaxWriteMemory / kMiB) + ", not \"" + mib + "\"");
  }
  return value;
}

std::string DefaultStateFolder(const std::string& app_dir) {
  return app_dir + (!app_dir.empty() && app_dir.back() == '/' ? "" : "/") + "state";
}

std::string ServiceStateFolder(const StateEnvironment& env) {
  std::string_view list = env.state_directory;
  while (!list.empty()) {
    const std::string_view first = list.substr(0, list.find(':'));
    if (first.size() > 1 && first.front() == '/') return StateFolderFromOption(std::string(first));
    list.remove_prefix(std::min(list.size(), first.size() + 1));
  }
  if (env.root) return "/var/lib/vandelor";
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
