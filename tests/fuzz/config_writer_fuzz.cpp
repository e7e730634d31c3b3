// config.xml from the panel's fields and back: whatever the boxes hold, Start either refuses
// it with a message or writes a file that both readers take back value for value. A value
// that changes on the way (a line break turned into a space, an entity left unexpanded) would
// start the target with other settings than the window shows.
//
// Input: the seven values (Debug, Target IQN, IP, Initiator IQN, Disk Image, Capacity, Size),
// separated by NUL bytes.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "platform/files.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor;

namespace {

// The panel's files, with config.xml in memory.
class MemoryFiles final : public platform::Files {
 public:
  explicit MemoryFiles(fuzz::MemoryFile& file) : file_(file) {}
  bool FileExists(const std::string&) override { return written_; }
  bool DeleteFile(const std::string&) override {
    file_.Hold({});
    written_ = false;
    return true;
  }
  void WriteFile(const std::string&, std::string_view contents, platform::FileAccess) override {
    file_.Hold({reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()});
    written_ = true;
  }

 private:
  fuzz::MemoryFile& file_;
  bool written_ = false;
};

std::vector<std::string> Split(const std::uint8_t* bytes, std::size_t size, std::size_t count) {
  std::vector<std::string> parts(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] == 0 && at + 1 < count) {
      ++at;
    } else {
      parts[at].push_back(static_cast<char>(bytes[i]));
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static fuzz::MemoryFile file;
  const auto v = Split(bytes, size, 7);
  config::Fields fields;
  fields.debug = v[0];
  fields.target = v[1];
  fields.ip = v[2];
  fields.initiator = v[3];
  fields.file = v[4];
  fields.capacity = v[5];
  fields.size = v[6];

  MemoryFiles files(file);
  const config::Clock clock = [] {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mday = 1;
    return t;
  };
  const config::SaveResult saved = config::SaveConfig(file.path(), fields, clock, files);
  if (!saved.written) {
    FUZZ_CHECK(!saved.message.empty());
    return 0;
  }

  // Both readers take the file, and every value comes back as it went out.
  config::TargetFile target;
  try {
    target = config::ReadTargetFile(file.path());
  } catch (const config::ConfigError& e) {
    std::fprintf(stderr, "the target refused a file the panel wrote: %s\n", e.what());
    fuzz::Fail("ReadTargetFile after SaveConfig");
  }
  FUZZ_CHECK(target.console_debug_level == fields.debug);
  FUZZ_CHECK(target.targets.size() == 1 && target.targets[0].hosts.size() == 1 &&
             target.targets[0].hosts[0].luns.size() == 1);
  const config::HostEntry& host = target.targets[0].hosts[0];
  FUZZ_CHECK(target.targets[0].name == fields.target);
  FUZZ_CHECK(target.targets[0].ip == fields.ip);
  FUZZ_CHECK(host.name == fields.initiator);
  FUZZ_CHECK(host.target_pwd.empty() && host.initiator_pwd.empty());
  FUZZ_CHECK(host.luns[0].path == fields.file);
  FUZZ_CHECK(host.luns[0].capacity == fields.capacity);

  config::LoadedFields loaded;
  try {
    config::LoadConfig(file.path(), loaded);
  } catch (const config::ConfigError& e) {
    std::fprintf(stderr, "the panel refused a file it wrote: %s\n", e.what());
    fuzz::Fail("LoadConfig after SaveConfig");
  }
  FUZZ_CHECK(loaded.debug == fields.debug);
  FUZZ_CHECK(loaded.ip == fields.ip);
  FUZZ_CHECK(loaded.initiator == fields.initiator);
  FUZZ_CHECK(loaded.file == fields.file);
  FUZZ_CHECK(loaded.capacity == fields.capacity);
  return 0;
}
