// The target's settings, taken from config.xml and checked before anything is opened.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/config_file.h"

namespace vandelor::iscsi {

struct TargetSettings {
  int debug_level = 1;
  std::string target_name;
  std::string ip;
  std::uint16_t port = 3260;
  std::uint16_t portal_group = 1;
  std::string initiator_name;  // the one initiator allowed in
  std::uint64_t lun = 0;
  std::string image_path;  // absolute: a relative path is taken from the application directory
  std::uint64_t capacity_sectors = 0;
};

// A setting the target cannot start with; the message names the setting and its value.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TargetSettings SettingsFromFile(const config::TargetFile& file, const std::string& app_dir);

}  // namespace vandelor::iscsi
