// config.xml as both programs read it: the target's reader and the settings it checks, and the
// panel's positional reader. Any file must end in settings or in the one error each promises
// (ConfigError, SettingsError), never in another exception or a crash.
//
// Input: the file, as it lies beside the programs.
#include <cstdint>
#include <string>

#include "config/config_file.h"
#include "config/decimal_text.h"
#include "iscsi/settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor;

namespace {

// A number the settings read must print back as the same number.
void CheckWhole(const std::string& text) {
  try {
    const std::int64_t n = StrToInt64(text);
    FUZZ_CHECK(StrToInt64(IntToStr(n)) == n);
  } catch (const ConversionError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static fuzz::MemoryFile file;
  const std::string& path = file.Hold({bytes, size});

  try {
    const config::TargetFile target = config::ReadTargetFile(path);
    CheckWhole(target.console_debug_level);
    for (const auto& t : target.targets) {
      for (const auto& h : t.hosts) {
        for (const auto& l : h.luns) CheckWhole(l.capacity);
      }
    }
    try {
      const iscsi::TargetSettings settings = iscsi::SettingsFromFile(target, "/opt/vandelor");
      FUZZ_CHECK(settings.debug_level >= 0 && settings.debug_level <= 3);
      FUZZ_CHECK(!settings.targets.empty());
      for (const auto& t : settings.targets) {
        FUZZ_CHECK(!t.name.empty() && t.name.size() <= 223 && !t.hosts.empty());
        for (const auto& h : t.hosts) {
          FUZZ_CHECK(!h.luns.empty());
          for (const auto& l : h.luns) {
            FUZZ_CHECK(!l.image_path.empty() && l.image_path.front() == '/');
            FUZZ_CHECK(l.capacity_sectors >= 1);
          }
        }
      }
    } catch (const iscsi::SettingsError&) {
    }
  } catch (const config::ConfigError&) {
  }

  try {
    config::LoadedFields fields;
    config::LoadConfig(path, fields);
    if (fields.capacity) CheckWhole(*fields.capacity);
  } catch (const config::ConfigError&) {
  }
  return 0;
}
