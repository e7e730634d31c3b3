#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/config_file.h"
#include "platform/process.h"
#include "replaced.h"
#include "temp_dir.h"

namespace vandelor::config {
namespace {

using testing::ReadText;
using testing::Replaced;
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

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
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
  EXPECT_EQ(t.targets.at(0).name, f.target);
  EXPECT_EQ(t.console_debug_level, f.debug);
  EXPECT_EQ(t.targets.at(0).hosts.at(0).name, f.initiator);
  EXPECT_EQ(t.targets.at(0).hosts.at(0).luns.at(0).path, f.file);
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
  ASSERT_TRUE(SaveConfig(path, f, SystemClock(), platform::RealFiles()).written);
  auto taken = platform::RunProgram({"xmllint", "--noout", path});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;

  // Set into a file whose values stand in single quotes.
  WriteText(path,
            "<root app='vandelor' time=''><console ip='' port='3260' debug_level='1'/>"
            "<target name='t' ip='a' port='3260' portal='1'>"
            "<host name='h' target_pwd='s&amp;cr&lt;t\"' initiator_pwd=\"'other'\">"
            "<lun id='0' type='0' path='p' capacity='1'/></host></target></root>");
  f.initiator = "it's \"quoted\"";
  ASSERT_TRUE(SaveConfig(path, f, SystemClock(), platform::RealFiles()).written);
  taken = platform::RunProgram({"xmllint", "--noout", path});
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  const TargetFile t = ReadTargetFile(path);
  EXPECT_EQ(t.targets.at(0).hosts.at(0).name, f.initiator);
  EXPECT_EQ(t.targets.at(0).hosts.at(0).luns.at(0).path, f.file);
  EXPECT_EQ(t.console_debug_level, f.debug);
  EXPECT_EQ(t.targets.at(0).hosts.at(0).target_pwd, "s&cr<t\"");
  EXPECT_EQ(t.targets.at(0).hosts.at(0).initiator_pwd, "'other'");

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

// A refused Start changes nothing on disk: the file, with the secrets set in it since, stays as
// it was, mode included. A passing one sets the window's values in it, and a file the window
// wrote itself comes out as the window would write it anew.
TEST_P(SaveConfigChecks, ARefusedSetLeavesTheFileAPassingOneUpdatesIt) {
  const CheckCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("config.xml");
  Fields earlier = SampleFields();
  earlier.ip = "198.51.100.1";
  earlier.debug = "1";
  std::string before = FormatConfig(earlier, At(9, 0, 0));
  const std::string empty = R"(target_pwd="" initiator_pwd="")";
  const std::string secrets = R"(target_pwd="secret-one-12" initiator_pwd="secret-two-12")";
  before.replace(before.find(empty), empty.size(), secrets);
  WriteText(path, before);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Fields f = SampleFields();
  f.capacity = c.capacity;
  f.size = c.size;
  f.file = c.file;

  const SaveResult result = SaveConfig(
      path, f, [] { return At(14, 5, 9); }, platform::RealFiles());

  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.written, std::string(c.message).empty());
  if (result.written) {
    std::string expected = FormatConfig(f, At(14, 5, 9));
    expected.replace(expected.find(empty), empty.size(), secrets);
    EXPECT_EQ(ReadText(path), expected);
    EXPECT_EQ(ModeOf(path), 0600u);
  } else {
    EXPECT_EQ(ReadText(path), before);
    EXPECT_EQ(ModeOf(path), 0640u);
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

// Where there is no file yet, the window's file is written, as it always was.
TEST_F(ConfigWriter, WithoutAFileTheOneOfEachFileIsWritten) {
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

// Fails a write without touching the disk: a full disk cannot be had on demand.
class FailingFiles : public platform::Files {
 public:
  bool FileExists(const std::string& path) override {
    return platform::RealFiles().FileExists(path);
  }
  bool DeleteFile(const std::string& path) override {
    return platform::RealFiles().DeleteFile(path);
  }
  void WriteFile(const std::string&, std::string_view, platform::FileAccess) override {
    throw std::runtime_error("No space left on device");
  }
};

TEST_F(ConfigWriter, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  const std::string before = FormatConfig(SampleFields(), At(9, 0, 0));
  WriteText(path, before);
  FailingFiles files;
  Fields f = SampleFields();
  f.ip = "203.0.113.9";

  const SaveResult result = SaveConfig(path, f, SystemClock(), files);

  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.message, "No space left on device");
  EXPECT_EQ(ReadText(path), before);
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
    EXPECT_EQ(ReadText(path), "previous run") << c.message;
  }
  // Tab, line feed and carriage return are XML characters: written as references.
  Fields f = SampleFields();
  f.debug = "\t\n\r";
  EXPECT_NE(FormatConfig(f, At(14, 5, 9)).find(R"(debug_level="&#9;&#10;&#13;")"),
            std::string::npos);
}

// A file set up by hand: comments, its own layout and quotes, further targets, hosts and luns,
// and the secrets. Start sets the window's values in it and leaves every other byte alone.
const char kHandMade[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!-- two nodes of a cluster share the first disk -->\n"
    "<root app=\"vandelor\"   time=\"\">\n"
    "\t<console ip=\"\" port=\"3260\" debug_level='2' />\n"
    "\t<target name=\"vandelor\" ip=\"192.0.2.1\" port=\"3261\" portal=\"1\">\n"
    "\t\t<host name='iqn.node-a' target_pwd='node-a &amp; secret' initiator_pwd=\"\">\n"
    "\t\t\t<lun id=\"0\" type=\"0\" path=\"/old.img\" capacity=\"2048\"/>\n"
    "\t\t\t<lun id=\"1\" type=\"0\" path=\"/logs.img\" capacity=\"4096\"/>\r\n"
    "\t\t</host>\n"
    "\t\t<host name=\"iqn.node-b\" target_pwd=\"node-b-secret-99\" initiator_pwd=\"\">\n"
    "\t\t\t<lun id=\"0\" type=\"0\" path=\"/old.img\" capacity=\"2048\"/>  <!-- shared -->\n"
    "\t\t</host>\n"
    "\t</target>\n"
    "\t<target name=\"archive\" ip=\"192.0.2.1\" port=\"3260\" portal=\"2\">\n"
    "\t\t<host name=\"iqn.node-a\" target_pwd=\"\" initiator_pwd=\"\">\n"
    "\t\t\t<lun id=\"3\" type=\"0\" path=\"/archive.img\" capacity=\"&#56;192\"/>\n"
    "\t\t</host>\n"
    "\t</target>\n"
    "</root>\n";

TEST_F(ConfigWriter, StartKeepsEverythingTheWindowDoesNotShow) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, kHandMade);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Fields f = SampleFields();
  f.debug = "2";  // unchanged: its text stays in its single quotes
  f.initiator = "iqn.node-a'";
  f.file = "/new <disk>.img";

  const SaveResult result = SaveConfig(
      path, f, [] { return At(14, 5, 9); }, platform::RealFiles());

  ASSERT_TRUE(result.written) << result.message;
  std::string expected = kHandMade;
  expected = Replaced(expected, "time=\"\"", "time=\"12/13/26 14:05:09\"");
  expected = Replaced(expected, "ip=\"192.0.2.1\" port=\"3261\"", "ip=\"192.0.2.7\" port=\"3261\"");
  expected = Replaced(expected, "name='iqn.node-a'", "name='iqn.node-a&apos;'");
  expected = Replaced(expected, "path=\"/old.img\" capacity=\"2048\"",
                      "path=\"/new &lt;disk&gt;.img\" capacity=\"4194304\"");
  EXPECT_EQ(ReadText(path), expected);
  // It holds secrets: private from now on.
  EXPECT_EQ(ModeOf(path), 0600u);
  const TargetFile t = ReadTargetFile(path);
  EXPECT_EQ(t.targets.at(0).hosts.at(0).target_pwd, "node-a & secret");
  EXPECT_EQ(t.targets.at(0).hosts.at(0).name, f.initiator);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")),
                          std::filesystem::directory_iterator()),
            1);
}

// Attributes the window owns that a hand-made file left out are added, so the target finds them.
TEST_F(ConfigWriter, AnOwnedAttributeThatIsMissingIsAdded) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path,
            "<root app=\"vandelor\"><console/><target name=\"t\"><host target_pwd=\"\">"
            "<lun id=\"0\"/></host></target></root>");
  ASSERT_TRUE(SaveConfig(
                  path, SampleFields(), [] { return At(14, 5, 9); }, platform::RealFiles())
                  .written);
  EXPECT_EQ(ReadText(path),
            "<root app=\"vandelor\" time=\"12/13/26 14:05:09\"><console debug_level=\"3\"/>"
            "<target name=\"t\" ip=\"192.0.2.7\"><host target_pwd=\"\" "
            "name=\"iqn.1991-05.com.microsoft:desk\"><lun id=\"0\" path=\"/srv/images/disk "
            "one.img\" capacity=\"4194304\"/></host></target></root>");
}

// A file that does not parse, or lacks an element the window owns a value in, is left as it is
// and nothing is started; the message gives the reason and the line, never a secret.
TEST_F(ConfigWriter, AFileItCannotUpdateIsLeftAsItIs) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> told;
  } cases[] = {
      {"a bare ampersand in a secret",
       Replaced(kHandMade, "node-b-secret-99", "node-b & secret"),
       {"it is not well-formed XML.\n", "\nLine: 10\n", "<host name=\"iqn.node-b\""}},
      {"no lun in the first host",
       "<root><console/><target><host name=\"a\" target_pwd=\"do-not-show-me\"/></target></root>",
       {"it has no <lun> element in the first <host> of its first <target>"}},
      {"another document element",
       "<config><console/></config>",
       {"it has no <root> element as its document element"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("config.xml");
    WriteText(path, c.text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const SaveResult result =
        SaveConfig(path, SampleFields(), SystemClock(), platform::RealFiles());
    EXPECT_FALSE(result.written) << c.name;
    EXPECT_EQ(
        result.message.rfind("Nothing was started and \"" + path + "\" was left as it is: ", 0), 0u)
        << result.message;
    for (const std::string& told : c.told) {
      EXPECT_NE(result.message.find(told), std::string::npos) << c.name << ": " << result.message;
    }
    for (const char* secret : {"& secret", "do-not-show-me"}) {
      EXPECT_EQ(result.message.find(secret), std::string::npos) << result.message;
    }
    EXPECT_EQ(ReadText(path), c.text) << c.name;
    EXPECT_EQ(ModeOf(path), 0600u) << c.name;
  }
}

// A file without a secret keeps the mode it had; one with a secret becomes private.
TEST_F(ConfigWriter, TheModeIsKeptUnlessTheFileHoldsASecret) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  for (const unsigned mode : {0600u, 0640u, 0644u}) {
    WriteText(path, FormatConfig(SampleFields(), At(9, 0, 0)));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(SaveConfig(path, SampleFields(), SystemClock(), platform::RealFiles()).written);
    EXPECT_EQ(ModeOf(path), mode);
  }
  WriteText(path, Replaced(FormatConfig(SampleFields(), At(9, 0, 0)), "initiator_pwd=\"\"",
                           "initiator_pwd=\"only-this-one\""));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveConfig(path, SampleFields(), SystemClock(), platform::RealFiles()).written);
  EXPECT_EQ(ModeOf(path), 0600u);
}

// A config.xml that is a link stays one; the file it points to is the one updated.
TEST_F(ConfigWriter, ALinkStaysALink) {
  TempDir dir;
  const std::string real = dir.File("real.xml"), path = dir.File("config.xml");
  WriteText(real, FormatConfig(SampleFields(), At(9, 0, 0)));
  std::filesystem::create_symlink("real.xml", path);
  ASSERT_TRUE(SaveConfig(
                  path, SampleFields(), [] { return At(14, 5, 9); }, platform::RealFiles())
                  .written);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadText(real), FormatConfig(SampleFields(), At(14, 5, 9)));
}
}  // namespace
}  // namespace vandelor::config
