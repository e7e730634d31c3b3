// config.xml: how the panel hands its settings to the target program.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"

namespace vandelor::config {

// The texts of the window's fields, exactly as the boxes hold them (UTF-8).
struct Fields {
  std::string debug;      // txtdebug
  std::string target;     // txttarget
  std::string ip;         // txtip
  std::string initiator;  // txtinitiator
  std::string file;       // txtfile
  std::string capacity;   // txtcapacity
  std::string size;       // txtsize
};

// The local time of writing; injectable so a whole written file can be compared in a test.
using Clock = std::function<std::tm()>;
Clock SystemClock();

// The whole file as SaveConfig writes it where there is none yet, byte for byte.
std::string FormatConfig(const Fields& fields, const std::tm& now);

// `document`, a config.xml as it stands, with the values the window owns set from `fields`:
// root's time, console's debug_level, the first target's ip, its first host's name and that
// host's first lun's path and capacity. Every other byte stays as it was: further targets,
// hosts and luns, the secrets, comments and layout. Throws ConfigError when the document does
// not parse or lacks an element the window owns a value of.
std::string UpdateConfig(const std::string& document, const Fields& fields, const std::tm& now);

// Whether any host of `document` holds a CHAP secret.
bool HoldsSecret(const std::string& document);

struct SaveResult {
  bool written = false;
  std::string message;  // what to show the user when not written
};

// Checks the fields, then writes the file at path: anew where there is none, or as it stands
// with the window's values set in it (UpdateConfig). A refused check, or a file that cannot be
// read or updated, leaves the file as it was. The file is replaced whole or not at all; one
// that holds a secret is readable by its owner alone. Never throws.
SaveResult SaveConfig(const std::string& path, const Fields& fields, const Clock& clock,
                      platform::Files& files);

// What LoadConfig found, set field by field in the order it reads them, so that a caller can
// apply what was set before an error stopped the reading.
struct LoadedFields {
  std::optional<std::string> debug;
  std::optional<std::string> ip;
  std::optional<std::string> initiator;
  std::optional<std::string> file;
  std::optional<std::string> capacity;
  std::optional<std::string> size;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Positional reader. Fills `out` as it goes and throws ConfigError at the first error.
void LoadConfig(const std::string& path, LoadedFields& out);

// Every attribute of every element the target reads, found by name, for the target program.
// The lists keep the file's order: one or more targets, each with one or more hosts, each
// with one or more LUNs.
struct LunEntry {
  std::string id, type, path, capacity;  // capacity "0" when an rbd: path comes without one
};
struct HostEntry {
  std::string name, target_pwd, initiator_pwd;
  std::vector<LunEntry> luns;
};
struct TargetEntry {
  std::string name, ip, port, portal;
  std::vector<HostEntry> hosts;
};
struct TargetFile {
  std::string app, time;
  std::string console_ip, console_port, console_debug_level;
  std::vector<TargetEntry> targets;
  unsigned file_mode = 0;  // the permission bits of the file that was read
};

// Throws ConfigError naming the file, the element or the attribute that is missing or broken.
TargetFile ReadTargetFile(const std::string& path);

}  // namespace vandelor::config
