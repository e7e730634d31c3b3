#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "config/config_file.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace vandelor::config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

std::tm At(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 13;
  t.tm_wday = 0;
  t.tm_yday = 346;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

Fields SampleFields() {
  Fields f;
  f.debug = "3";
  f.target = "iqn.2008-08.com.vandelor:disk";
  f.ip = "192.0.2.7";
  f.initiator = "iqn.1991-05.com.microsoft:desk";
  f.file = "/srv/images/disk one.img";
  f.capacity = "4194304";
  f.size = "2048";
  return f;
}

class ConfigWriter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr); }
};

TEST_F(ConfigWriter, WholeFileIsExactlyTheDocumentedLayout) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<root app=\"vandelor\" time=\"12/13/26 14:05:09\">\r\n"
      "  <console ip=\"\" port=\"3260\" debug_level=\"3\"/>\r\n"
      "  <target name=\"iqn.2008-08.com.vandelor:disk\" ip=\"192.0.2.7\" port=\"3260\" "
      "portal=\"1\">\r\n"
      "    <host name=\"iqn.1991-05.com.microsoft:desk\" target_pwd=\"\" initiator_pwd=\"\">\r\n"
      "      <lun id=\"0\" type=\"0\" path=\"/srv/images/disk one.img\" capacity=\"4194304\"/>\r\n"
      "    </host>\r\n"
      "  </target>\r\n"
      "</root>\r\n";
  EXPECT_EQ(FormatConfig(SampleFields(), At(14, 5, 9)), expected);
}

TEST_F(ConfigWriter, TimeLeavesOutTheClockOnlyAtMidnightToTheSecond) {
  struct Case {
    std::tm when;
    const char* time;
  };
  const Case cases[] = {
      {At(0, 0, 0), "12/13/26"},
      {At(0, 0, 1), "12/13/26 00:00:01"},
      {At(0, 1, 0), "12/13/26 00:01:00"},
      {At(1, 0, 0), "12/13/26 01:00:00"},
      {At(23, 59, 59), "12/13/26 23:59:59"},
  };
  for (const Case& c : cases) {
    const std::string text = FormatConfig(SampleFields(), c.when);
    EXPECT_NE(text.find("<root app=\"vandelor\" time=\"" + std::string(c.time) + "\">\r\n"),
              std::string::npos)
        << c.time << "\n"
        << text;
  }
}

TEST_F(ConfigWriter, ValuesAreWrittenUnchangedAndEscaped) {
  Fields f = SampleFields();
  f.debug = " 0 ";
  f.file = R"(a&b<c>d"e'f)";
  const std::string text = FormatConfig(f, At(14, 5, 9));
  EXPECT_NE(text.find(R"(debug_level=" 0 ")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(path="a&amp;b&lt;c&gt;d&quot;e'f")"), std::string::npos) << text;
}

TEST_F(ConfigWriter, EveryValueSurvivesARoundTripThroughBothReaders) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  Fields f;
  f.debug = "line1\r\nline2\nline3\rend\ttab";
  f.target = "t&<>\"'\x7F";
  f.ip = "  spaced  ";
  f.initiator = "Ünïcødé 日本語 🙂";
  f.file = "/tmp/a <b> & \"c\"\n.img";
  f.capacity = "4194304";
  f.size = "1";
  const SaveResult saved = SaveConfig(
      path, f, [] { return At(14, 5, 9); }, platform::RealFiles());
  ASSERT_TRUE(saved.written) << saved.message;

  // Every raw line break in the file is the writer's own CR LF.
  const std::string raw = ReadText(path);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      EXPECT_EQ(raw[i + 1], '\n') << "at " << i;
    }
    if (raw[i] == '\n') {
      EXPECT_EQ(raw[i - 1], '\r') << "at " << i;
    }
  }

  LoadedFields loaded;
  LoadConfig(path, loaded);
  EXPECT_EQ(loaded.debug, f.debug);
  EXPECT_EQ(loaded.ip, f.ip);
  EXPECT_EQ(loaded.initiator, f.initiator);
  EXPECT_EQ(loaded.file, f.file);
  EXPECT_EQ(loaded.capacity, f.capacity);
  EXPECT_EQ(loaded.size, "2048");

  const TargetFile t = ReadTargetFile(path);
  ASSERT_EQ(t.targets.size(), 1u);
  EXPECT_EQ(t.targets[0].name, f.target);
  EXPECT_EQ(t.console_debug_level, f.debug);
  EXPECT_EQ(t.targets[0].hosts.at(0).name, f.initiator);
  EXPECT_EQ(t.targets[0].hosts.at(0).luns.at(0).path, f.file);
  EXPECT_EQ(t.time, "12/13/26 14:05:09");
}

// Another XML reader (libxml2's xmllint) takes the written file, with every kind of value the
// boxes and the kept secrets may hold; the same reader refuses what the writer once wrote for a
// control character.
TEST_F(ConfigWriter, AnotherXmlReaderTakesTheWrittenFile) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  Fields f;
  f.debug = "line1\r\nline2\tend";
  f.target = "t&<>\"'\x7F";
  f.ip = "  spaced  ";
  f.initiator = "\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82";
  f.file = "/tmp/a <b> & \"c\"\n.img";
  f.capacity = "4194304";
  f.size = "1";
  f.target_pwd = "s&cr<t\"";
  f.initiator_pwd = "'other'";
  ASSERT_TRUE(SaveConfig(path, f, SystemClock(), platform::RealFiles()).written);
  const auto taken = platform::RunProgram({"xmllint", "--noout", path});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;

  WriteText(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root app=\"&#1;\"/>\n");
  EXPECT_NE(platform::RunProgram({"xmllint", "--noout", path}).exit_code, 0);
}

struct CheckCase {
  const char* capacity;
  const char* size;
  const char* file;
  const char* message;  // empty: the file is written
};

class SaveConfigChecks : public ConfigWriter, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SaveConfigChecks, OldFileIsGoneAndOnlyAPassingSetIsWritten) {
  const CheckCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, "previous run");
  Fields f = SampleFields();
  f.capacity = c.capacity;
  f.size = c.size;
  f.file = c.file;

  const SaveResult result = SaveConfig(
      path, f, [] { return At(14, 5, 9); }, platform::RealFiles());

  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.written, std::string(c.message).empty());
  if (result.written) {
    EXPECT_EQ(ReadText(path), FormatConfig(f, At(14, 5, 9)));
  } else {
    EXPECT_FALSE(platform::RealFiles().FileExists(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveConfigChecks,
    ::testing::Values(CheckCase{"0", "0", "", "capacity=0"}, CheckCase{"", "1", "f", "capacity=0"},
                      CheckCase{"0", "1", "f", "capacity=0"}, CheckCase{"2048", "", "f", "size=0"},
                      CheckCase{"2048", "0", "", "size=0"},
                      CheckCase{"2048", "1", "", "file is empty"}, CheckCase{"00", "1", "f", ""},
                      CheckCase{" 0", " 0", "f", ""}, CheckCase{"0 ", "00", " ", ""},
                      CheckCase{"x", "-1", "f", ""}));

// Wraps the real file system with faults that cannot be caused on demand for real.
class FaultyFiles : public platform::Files {
 public:
  bool can_delete = true;
  bool write_half_then_fail = false;

  bool FileExists(const std::string& path) override {
    return platform::RealFiles().FileExists(path);
  }
  bool DeleteFile(const std::string& path) override {
    return can_delete && platform::RealFiles().DeleteFile(path);
  }
  void WriteFile(const std::string& path, std::string_view contents,
                 platform::FileAccess access) override {
    if (!write_half_then_fail) return platform::RealFiles().WriteFile(path, contents, access);
    platform::RealFiles().WriteFile(path, contents.substr(0, contents.size() / 2));
    throw std::runtime_error("No space left on device");
  }
};

TEST_F(ConfigWriter, FailedCheckLeavesAnUndeletableOldFileUntouched) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, "previous run");
  FaultyFiles files;
  files.can_delete = false;
  Fields f = SampleFields();
  f.file.clear();

  const SaveResult result = SaveConfig(path, f, SystemClock(), files);

  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.message, "file is empty");
  EXPECT_EQ(ReadText(path), "previous run");
}

TEST_F(ConfigWriter, HalfWrittenFileIsNotLeftBehind) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  FaultyFiles files;
  files.write_half_then_fail = true;

  const SaveResult result = SaveConfig(path, SampleFields(), SystemClock(), files);

  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.message, "No space left on device");
  EXPECT_FALSE(files.FileExists(path));
}

TEST_F(ConfigWriter, WriteIntoMissingDirectoryTellsThePath) {
  TempDir dir;
  const std::string path = dir.File("missing/config.xml");

  const SaveResult result = SaveConfig(path, SampleFields(), SystemClock(), platform::RealFiles());

  EXPECT_FALSE(result.written);
  EXPECT_NE(result.message.find(path), std::string::npos) << result.message;
  EXPECT_NE(result.message.find("No such file or directory"), std::string::npos) << result.message;
}

TEST_F(ConfigWriter, ClockThatThrowsIsReportedNotPropagated) {
  TempDir dir;
  const SaveResult result = SaveConfig(
      dir.File("config.xml"), SampleFields(),
      []() -> std::tm { throw std::runtime_error("clock broke"); }, platform::RealFiles());
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.message, "clock broke");
}

// Set to a zone five and a half hours east of UTC, so that local time and UTC differ on a
// machine that keeps UTC.
TEST_F(ConfigWriter, SystemClockGivesTheLocalTimeNow) {
  const char* kept = std::getenv("TZ");
  const std::optional<std::string> saved = kept ? std::optional<std::string>(kept) : std::nullopt;
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  std::tm now = SystemClock()();
  const std::time_t after = std::time(nullptr);
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // The fields read as UTC, less the zone's offset, are the moment of the call.
  const std::time_t read = ::timegm(&now) - (5 * 3600 + 30 * 60);
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

// A value that holds a character XML 1.0 cannot carry, not even as a character reference, is
// refused by name: the file must stay readable by any XML reader.
TEST_F(ConfigWriter, RefusesAValueThatXmlCannotCarry) {
  struct Case {
    std::string Fields::*field;
    std::string value;
    std::string message;
  };
  const std::string tail = ", which an XML file cannot carry; remove it and press Start again";
  const Case cases[] = {
      {&Fields::debug, "1\x01", "Debug holds the character U+0001" + tail},
      {&Fields::ip, "\x1B[2J", "IP holds the character U+001B" + tail},
      {&Fields::initiator, "iqn\x7F\x08", "Initiator IQN holds the character U+0008" + tail},
      {&Fields::file, "/img\xEF\xBF\xBF", "Disk Image holds the character U+FFFF" + tail},
      {&Fields::target, "\xC3", "Target IQN holds text that is not UTF-8" + tail},
      {&Fields::capacity, "2048\x0C", "Capacity holds the character U+000C" + tail},
      {&Fields::target_pwd, "secret\x01value",
       "the target_pwd secret in config.xml holds the character U+0001, which an XML file cannot "
       "carry; correct it in config.xml"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("config.xml");
    WriteText(path, "previous run");
    Fields f = SampleFields();
    f.*c.field = c.value;
    const SaveResult result = SaveConfig(path, f, SystemClock(), platform::RealFiles());
    EXPECT_FALSE(result.written) << c.message;
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(platform::RealFiles().FileExists(path)) << c.message;
  }
  // Tab, line feed and carriage return are XML characters: written as references.
  Fields f = SampleFields();
  f.debug = "\t\n\r";
  EXPECT_NE(FormatConfig(f, At(14, 5, 9)).find(R"(debug_level="&#9;&#10;&#13;")"),
            std::string::npos);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Without a secret the file is what it always was, byte for byte, with the usual mode.
TEST_F(ConfigWriter, WithoutASecretTheFileAndItsModeAreAsBefore) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  const mode_t umask_was = ::umask(022);
  const SaveResult result = SaveConfig(
      path, SampleFields(), [] { return At(14, 5, 9); }, platform::RealFiles());
  ::umask(umask_was);
  ASSERT_TRUE(result.written) << result.message;
  EXPECT_EQ(ReadText(path), FormatConfig(SampleFields(), At(14, 5, 9)));
  EXPECT_NE(ReadText(path).find(R"(target_pwd="" initiator_pwd="")"), std::string::npos);
  EXPECT_EQ(ModeOf(path), 0644u);
}

// Secrets set by hand in config.xml come back from the panel's reader and are written again
// unchanged, into a file only its owner may read, also where an older, readable file could not
// be deleted first. The target's reader finds them as they were set.
TEST_F(ConfigWriter, SecretsSurviveARoundTripInAFileOnlyItsOwnerReads) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  const std::string target_secret = "tgt <&\"> secret", initiator_secret = "\xC3\xA4 ini secret";
  WriteText(path,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<root app=\"vandelor\" time=\"\">\r\n"
            "  <console ip=\"\" port=\"3260\" debug_level=\"1\"/>\r\n"
            "  <target name=\"vandelor\" ip=\"127.0.0.1\" port=\"3260\" portal=\"1\">\r\n"
            "    <host name=\"iqn-a\" target_pwd=\"tgt &lt;&amp;&quot;&gt; secret\" "
            "initiator_pwd=\"\xC3\xA4 ini secret\">\r\n"
            "      <lun id=\"0\" type=\"0\" path=\"/img\" capacity=\"2048\"/>\r\n"
            "    </host>\r\n"
            "  </target>\r\n"
            "</root>\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  LoadedFields loaded;
  LoadConfig(path, loaded);
  EXPECT_EQ(loaded.target_pwd, target_secret);
  EXPECT_EQ(loaded.initiator_pwd, initiator_secret);

  Fields f = SampleFields();
  f.target_pwd = *loaded.target_pwd;
  f.initiator_pwd = *loaded.initiator_pwd;
  for (const bool can_delete : {true, false}) {
    FaultyFiles files;
    files.can_delete = can_delete;
    const mode_t umask_was = ::umask(0);  // whatever the umask, the file is its owner's alone
    const SaveResult result = SaveConfig(path, f, SystemClock(), files);
    ::umask(umask_was);
    ASSERT_TRUE(result.written) << result.message;
    EXPECT_EQ(ModeOf(path), 0600u) << "can delete: " << can_delete;
    const TargetFile t = ReadTargetFile(path);
    EXPECT_EQ(t.targets.at(0).hosts.at(0).target_pwd, target_secret);
    EXPECT_EQ(t.targets.at(0).hosts.at(0).initiator_pwd, initiator_secret);
    EXPECT_EQ(t.file_mode, 0600u);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")),
                          std::filesystem::directory_iterator()),
            1);

  // Only one secret set: the file is still private.
  f.target_pwd.clear();
  ASSERT_TRUE(SaveConfig(path, f, SystemClock(), platform::RealFiles()).written);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadTargetFile(path).targets.at(0).hosts.at(0).initiator_pwd, initiator_secret);
}

// The private file is written beside the old one and then renamed over it; where that cannot
// be done, the message names the file and never the secret.
TEST_F(ConfigWriter, AFailedPrivateWriteTellsThePathNotTheSecret) {
  TempDir dir;
  const std::string path = dir.File("missing/config.xml");
  Fields f = SampleFields();
  f.target_pwd = "do-not-show-me";
  const SaveResult result = SaveConfig(path, f, SystemClock(), platform::RealFiles());
  EXPECT_FALSE(result.written);
  EXPECT_NE(result.message.find(path), std::string::npos) << result.message;
  EXPECT_EQ(result.message.find("do-not-show-me"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace vandelor::config
