/*
 * Tests the two config.xml readers against files written into a fresh TempDir. LoadConfig fills
 * LoadedFields one value at a time and throws ConfigError at the first problem, leaving the fields
 * set before it in place. One parameterized test runs two case tables through it: how documents
 * are read, and the strict XML 1.0 checks. ReadTargetFile returns a TargetFile tree of targets,
 * hosts and LUNs found by element name, with attributes kept as text. Its tests cover error
 * messages naming the file and the element path, files that are not regular or are too large, and
 * the mode of the file read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <functional>
#include <future>

#include "config/config_file.h"
#include "temp_dir.h"
#include "tests/bounded_wait.h"

namespace vandelor::config {
namespace {

using testing::TempDir;
using testing::WriteText;

// Each of the six optional fields is written as name="value" or name=unset, which tells an empty
// value from a missing one. A single EXPECT_EQ of two descriptions then shows every field that
// differs.
std::string Describe(const LoadedFields& f) {
  const auto one = [](const char* name, const std::optional<std::string>& v) {
    return std::string(name) + "=" + (v ? "\"" + *v + "\"" : "unset") + " ";
  };
  return one("debug", f.debug) + one("ip", f.ip) + one("initiator", f.initiator) +
         one("file", f.file) + one("capacity", f.capacity) + one("size", f.size);
}

// A whole chain down to lun, with the given capacity.
std::string Chain(const std::string& capacity) {
  // A complete console/target/host/lun chain in which only capacity varies, so each capacity row
  // checks just the size derived from it.
  return R"(<root><console debug_level="2"/><target ip="10.0.0.1"><host name="init">)"
         R"(<lun path="/img" capacity=")" +
         capacity + R"("/></host></target></root>)";
}

// Two bytes each in UTF-8.
std::string Umlauts(int n) {
  // n characters but 2n bytes. Umlauts(15) puts 15 characters and 30 bytes after the 24 characters
  // of `  <console debug_level="`, so with the closing quote the cut text is exactly 40 characters
  // and 55 bytes long.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA4";
  return s;
}

// `name` becomes the test's name; `expected` holds the fields as they stand once loading ends or
// fails; `error` is the whole what() text.
struct LoadCase {
  const char* name;
  std::string document;
  LoadedFields expected;
  std::string error;  // empty: loads without an error
};

// A full chain's fields in LoadedFields order (debug, ip, initiator, file, capacity, size), with
// the size derived from the capacity, or nullopt.
LoadedFields All(std::string capacity, std::optional<std::string> size) {
  return {"2", "10.0.0.1", "init", "/img", std::move(capacity), std::move(size)};
}

// Children are taken by position, not by name: the first is read as console and the second as
// target. A comment or processing instruction in the first place counts, so the console is
// skipped, and a wrongly named child leaves its fields unset without an error. A missing child or
// attribute gives the errors shown. Size is capacity divided by 2048, truncated toward zero:
// 4194304 gives 2048, 2047 gives 0 and -4095 gives -1. "$1000" is hex 4096, giving 2. A capacity
// that will not convert leaves size unset without an error.
const LoadCase kLoadCases[] = {
    {"WrittenLayout",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
     "<root app=\"other\" time=\"x\">\r\n"
     "  <console ip=\"\" port=\"3260\" debug_level=\"2\"/>\r\n"
     "  <target name=\"n\" ip=\"10.0.0.1\" port=\"3260\" portal=\"1\">\r\n"
     "    <host name=\"init\" target_pwd=\"\" initiator_pwd=\"\">\r\n"
     "      <lun id=\"0\" type=\"0\" path=\"/img\" capacity=\"4194304\"/>\r\n"
     "    </host>\r\n"
     "  </target>\r\n"
     "</root>\r\n",
     All("4194304", "2048"), ""},
    {"AnyDocumentElementName",
     R"(<config><console debug_level="2"/><target ip="10.0.0.1"><host name="init">)"
     R"(<lun path="/img" capacity="2048"/></host></target></config>)",
     All("2048", "1"), ""},
    {"CommentAsFirstChildStillReadsTheSecond",
     R"(<root><!-- console --><target ip="10.0.0.1"><host name="init">)"
     R"(<lun path="/img" capacity="2048"/></host></target></root>)",
     {.ip = "10.0.0.1", .initiator = "init", .file = "/img", .capacity = "2048", .size = "1"},
     ""},
    {"ProcessingInstructionCountsAndDoesNotMatch",
     R"(<root><?console debug_level="9"?><target ip="10.0.0.1"/></root>)",
     {.ip = "10.0.0.1"},
     "List index out of bounds (0)"},
    {"TextAsFirstChildCounts", R"(<root>text<console debug_level="2"/></root>)", {}, ""},
    {"CDataAsFirstChildCounts", R"(<root><![CDATA[ ]]><console debug_level="2"/></root>)", {}, ""},
    {"ConsoleOnlyChild",
     R"(<root> <console debug_level="5"/> </root>)",
     {.debug = "5"},
     "List index out of bounds (1)"},
    {"NoChildren", "<root>\r\n  \r\n</root>", {}, "List index out of bounds (0)"},
    {"SecondChildOtherName",
     R"(<root><console debug_level="5"/><other ip="1"/><target ip="2"/></root>)",
     {.debug = "5"},
     ""},
    {"TargetWithoutChildren",
     R"(<root><console debug_level="5"/><target ip="1.2.3.4"></target></root>)",
     {.debug = "5", .ip = "1.2.3.4"},
     "List index out of bounds (0)"},
    {"HostWithoutChildren",
     R"(<root><console debug_level="5"/><target ip="a"><host name="i"/></target></root>)",
     {.debug = "5", .ip = "a", .initiator = "i"},
     "List index out of bounds (0)"},
    {"HostOtherName",
     R"(<root><console debug_level="5"/><target ip="a"><hosts name="i"/></target></root>)",
     {.debug = "5", .ip = "a"},
     ""},
    {"LunOtherName",
     R"(<root><x/><target ip="a"><host name="i"><!--c--><lun path="p" capacity="1"/>)"
     R"(</host></target></root>)",
     {.ip = "a", .initiator = "i"},
     ""},
    {"MissingDebugLevel",
     R"(<root><console debug="5"/><target ip="a"/></root>)",
     {},
     "Could not convert variant of type (Null) into type (String)"},
    {"MissingCapacityAfterPath",
     R"(<root><console debug_level="5"/><target ip="a"><host name="i"><lun path="p"/>)"
     R"(</host></target></root>)",
     {.debug = "5", .ip = "a", .initiator = "i", .file = "p"},
     "Could not convert variant of type (Null) into type (String)"},
    {"NamesDifferingInCase", R"(<root><Console debug_level="5"/><TARGET ip="a"/></root>)", {}, ""},
    {"PrefixedNames",
     R"(<root xmlns:v="urn:v"><v:console debug_level="5"/><v:target ip="a"/></root>)",
     {},
     ""},
    {"PrefixedAttribute",
     R"(<root xmlns:v="urn:v"><console v:debug_level="5"/><x/></root>)",
     {},
     "Could not convert variant of type (Null) into type (String)"},
    {"EmptyValuesAreValues",
     R"(<root><console debug_level=""/><target ip=""><host name=""><lun path="" capacity=""/>)"
     R"(</host></target></root>)",
     {.debug = "", .ip = "", .initiator = "", .file = "", .capacity = ""},
     ""},
    {"CapacityNotANumber", Chain("abc"), All("abc", std::nullopt), ""},
    {"CapacityWithTrailingBlank", Chain("2048 "), All("2048 ", std::nullopt), ""},
    {"CapacityBelowOneMebibyte", Chain("2047"), All("2047", "0"), ""},
    {"CapacityNegativeTruncatesTowardZero", Chain("-4095"), All("-4095", "-1"), ""},
    {"CapacityHex", Chain("$1000"), All("$1000", "2"), ""},
    {"CapacityLeadingBlanks", Chain("  4096"), All("  4096", "2"), ""},
    {"CapacityOfOneTebibyte", Chain("2147483648"), All("2147483648", "1048576"), ""},
    {"CapacityBeyondSixtyFourBits", Chain("9223372036854775808"),
     All("9223372036854775808", std::nullopt), ""},
    {"MalformedGivesReasonLineAndText",
     "<?xml version=\"1.0\"?>\r\n<root>\r\n  <console debug_level=\"1\">\r\n</root>\r\n",
     {},
     "Start-end tags mismatch\nLine: 4\n</root>"},
    {"EmptyFile", "", {}, "No document element found\nLine: 1"},
    {"TwoDocumentElements",
     "<root><console debug_level=\"1\"/><x/></root>\n<root/>",
     {},
     "Only one top level element is allowed\nLine: 2\n<root/>"},
    {"OffendingTextIsCutAtFortyCharactersNotBytes",
     "<root>\n  <console debug_level=\"" + Umlauts(15) + "\"></root>",
     {},
     "Start-end tags mismatch\nLine: 2\n  <console debug_level=\"" + Umlauts(15) + "\""},
};

// What the parser would let through but XML 1.0 does not allow: each is an error with the
// reason, the line and its text, and of several faults the first in the file is told.
const LoadCase kStrictCases[] = {
    {"DuplicateAttribute",
     "<root>\n  <console debug_level=\"1\" debug_level=\"2\"/>\n</root>",
     {},
     "Duplicate attribute 'debug_level'\nLine: 2\n  <console debug_level=\"1\" debug_level=\""},
    {"UndefinedEntityInText",
     "<root>\n  &foo;<console debug_level=\"1\"/>\n</root>",
     {},
     "Reference to undefined entity 'foo'\nLine: 2\n  &foo;<console debug_level=\"1\"/>"},
    {"UndefinedEntityInAttribute",
     "<root>\n<console debug_level=\"&nbsp;\"/>\n</root>",
     {},
     "Reference to undefined entity 'nbsp'\nLine: 2\n<console debug_level=\"&nbsp;\"/>"},
    {"BareAmpersand",
     "<root>\n<console debug_level=\"a & b\"/>\n</root>",
     {},
     "A '&' must start a reference such as &amp;\nLine: 2\n<console debug_level=\"a & b\"/>"},
    {"ReferenceToAControlCharacter",
     "<root>\n<console debug_level=\"&#1;\"/>\n</root>",
     {},
     "Reference to a character XML does not allow (&#1;)\nLine: 2\n<console "
     "debug_level=\"&#1;\"/>"},
    {"ReferenceToASurrogate",
     "<root>\n<console debug_level=\"&#xD800;\"/>\n</root>",
     {},
     "Reference to a character XML does not allow (&#xD800;)\nLine: 2\n<console "
     "debug_level=\"&#xD800;\"/>"},
    {"TextBeforeTheRoot",
     "<?xml version=\"1.0\"?>\nstray\n<root/>",
     {},
     "Text is not allowed before the document element\nLine: 2\nstray"},
    {"TextAfterTheRoot",
     "<root>\n<console debug_level=\"1\"/><x/>\n</root>\nstray",
     {},
     "Text is not allowed after the document element\nLine: 4\nstray"},
    {"RawLessThanInAttribute",
     "<root>\n<console debug_level=\"<1\"/>\n</root>",
     {},
     "A '<' is not allowed in an attribute value\nLine: 2\n<console debug_level=\"<1\"/>"},
    {"DeclarationAfterAComment",
     "<!-- first -->\n<?xml version=\"1.0\"?>\n<root/>",
     {},
     "An XML declaration is allowed only at the very start of the document\nLine: 2\n"
     "<?xml version=\"1.0\"?>"},
    {"DeclarationAfterTheRoot",
     "<root/>\n<?xml version=\"1.0\"?>",
     {},
     "An XML declaration is allowed only at the very start of the document\nLine: 2\n"
     "<?xml version=\"1.0\"?>"},
    {"InvalidUtf8",
     "<root>\n<console debug_level=\"\xC3\x28\"/>\n</root>",
     {},
     "Invalid UTF-8 byte sequence\nLine: 2\n<console debug_level=\"?(\"/>"},
    {"OverlongUtf8",
     "<root>\n<console debug_level=\"\xC0\xAF\"/>\n</root>",
     {},
     "Invalid UTF-8 byte sequence\nLine: 2\n<console debug_level=\"??\"/>"},
    {"RawControlCharacter",
     "<root>\n<console debug_level=\"\x1B[2J\"/>\n</root>",
     {},
     "Character U+001B is not allowed in XML\nLine: 2\n<console debug_level=\"?[2J\"/>"},
    {"FirstOfTwoFaultsIsToldEvenWhenTheParserFailsLater",
     "<root a=\"1\" a=\"2\">\n<x></y>\n</root>",
     {},
     "Duplicate attribute 'a'\nLine: 1\n<root a=\"1\" a=\"2\">"},
    {"ParserErrorBeforeAFaultIsToldFirst",
     "<root>\n<x></y>\n&foo;</root>",
     {},
     "Start-end tags mismatch\nLine: 2\n<x></y>"},
    {"SecretsOnTheLineOfAnErrorAreNotShown",
     "<root>\n<h target_pwd=\"abc\" initiator_pwd = 'xyz'></x>\n</root>",
     {},
     "Start-end tags mismatch\nLine: 2\n<h target_pwd=\"***\" initiator_pwd = '***"},
    {"EverythingXmlAllowsStillLoads",
     "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n"
     "<!DOCTYPE root [ <!-- a '>' here --> <!ELEMENT root ANY> ]>\n"
     "<?app keep?>\n"
     "<root a='1' b=\"2\">\n"
     "  <console debug_level=\"&lt;&gt;&amp;&apos;&quot;&#65;&#x42;\xC3\xA4\"/>"
     "\n"
     "  <target ip='1 &amp; 2'><host name=\"a>b\"><lun path=\"&#x10FFFF;\" capacity=\"2048\"/>"
     "</host></target><!-- <x> & &foo; --><![CDATA[ & &foo; < ]]>\n"
     "</root>\n<!-- trailing comment -->\n",
     {"<>&'\"AB\xC3\xA4", "1 & 2", "a>b", "\xF4\x8F\xBF\xBF", "2048", "1"},
     ""},
};

// The parameter is a whole LoadCase, so one test body serves both tables.
class LoadConfigTable : public ::testing::TestWithParam<LoadCase> {};

// The document is written to a fresh folder, then loaded. Afterwards both the error text and the
// fields set before any error are compared, which shows where loading stopped.
TEST_P(LoadConfigTable, SetsFieldsInOrderAndStopsAtTheFirstError) {
  const LoadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, c.document);

  // Every field starts unset, so Describe shows exactly what LoadConfig assigned.
  LoadedFields loaded;
  std::string error;
  try {
    LoadConfig(path, loaded);
  } catch (const ConfigError& e) {
    // When nothing is thrown the error stays empty, which is what a case without an error expects.
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(Describe(loaded), Describe(c.expected));
}

// GoogleTest needs test names made only of letters, digits and underscores, so case names are
// written as one word.
INSTANTIATE_TEST_SUITE_P(Documents, LoadConfigTable, ::testing::ValuesIn(kLoadCases),
                         [](const auto& test) { return std::string(test.param.name); });
// The strict checks on the same test. The first fault in the file is reported, even when the
// parser itself fails further on, unless a parser error comes before it. Password values on the
// shown line are replaced with ***, and bad bytes show as "?". Everything XML allows still loads
// and is decoded: "&#65;&#x42;" gives "AB" and "&#x10FFFF;" gives its four UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(Strict, LoadConfigTable, ::testing::ValuesIn(kStrictCases),
                         [](const auto& test) { return std::string(test.param.name); });

// LoadConfig's messages always end with a line number, which is 0 when the file could not be
// opened.
TEST(LoadConfig, MissingFileIsToldWithItsPath) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  LoadedFields loaded;
  try {
    LoadConfig(path, loaded);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + path + "\". No such file or directory\nLine: 0");
  }
}

// The path exists and opens, but reading it fails with the system's reason for a directory.
TEST(LoadConfig, DirectoryCannotBeRead) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  std::filesystem::create_directory(path);
  LoadedFields loaded;
  try {
    LoadConfig(path, loaded);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read file \"" + path + "\". Is a directory\nLine: 0");
  }
}

// A byte order mark before the root is left out of the quoted line, and the line is still counted
// as 1.
TEST(LoadConfig, ByteOrderMarkIsNotPartOfTheOffendingText) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, "\xEF\xBB\xBF<root><a></b></root>");
  LoadedFields loaded;
  try {
    LoadConfig(path, loaded);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Start-end tags mismatch\nLine: 1\n<root><a></b></root>");
  }
}

// Console comes last and an unknown element comes first, so only a reader that looks elements up
// by name gets every value. The capacity "  $800" is kept as written.
const char kGoodTargetFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<root app=\"vandelor\" time=\"12/13/26 14:05:09\">\r\n"
    "  <!-- found by name, so order and extras do not matter -->\r\n"
    "  <extra/>\r\n"
    "  <target name=\"iqn.x:disk\" ip=\"127.0.0.1\" port=\"3260\" portal=\"1\">\r\n"
    "    <host name=\"iqn.y:init\" target_pwd=\"\" initiator_pwd=\"\">\r\n"
    "      <lun id=\"0\" type=\"0\" path=\"/img\" capacity=\"  $800\"/>\r\n"
    "    </host>\r\n"
    "  </target>\r\n"
    "  <console ip=\"\" port=\"3260\" debug_level=\"7\"/>\r\n"
    "</root>\r\n";

// Every value comes back as its attribute text, without conversion: the capacity keeps its blanks
// and "$", and empty attributes give empty strings.
TEST(ReadTargetFile, ReadsEveryAttributeByNameAsItStands) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, kGoodTargetFile);
  const TargetFile f = ReadTargetFile(path);
  EXPECT_EQ(f.app, "vandelor");
  EXPECT_EQ(f.time, "12/13/26 14:05:09");
  EXPECT_EQ(f.console_ip, "");
  EXPECT_EQ(f.console_port, "3260");
  EXPECT_EQ(f.console_debug_level, "7");
  ASSERT_EQ(f.targets.size(), 1u);
  const TargetEntry& t = f.targets[0];
  EXPECT_EQ(t.name, "iqn.x:disk");
  EXPECT_EQ(t.ip, "127.0.0.1");
  EXPECT_EQ(t.port, "3260");
  EXPECT_EQ(t.portal, "1");
  ASSERT_EQ(t.hosts.size(), 1u);
  EXPECT_EQ(t.hosts[0].name, "iqn.y:init");
  EXPECT_EQ(t.hosts[0].target_pwd, "");
  EXPECT_EQ(t.hosts[0].initiator_pwd, "");
  ASSERT_EQ(t.hosts[0].luns.size(), 1u);
  const LunEntry& l = t.hosts[0].luns[0];
  EXPECT_EQ(l.id, "0");
  EXPECT_EQ(l.type, "0");
  EXPECT_EQ(l.path, "/img");
  EXPECT_EQ(l.capacity, "  $800");
}

// Two targets, the first with two hosts; host "a" has two LUNs, and the path /shared appears under
// both hosts.
const char kListsFile[] =
    "<root app=\"vandelor\" time=\"\">\n"
    "  <console ip=\"\" port=\"3260\" debug_level=\"1\"/>\n"
    "  <target name=\"t1\" ip=\"127.0.0.1\" port=\"3260\" portal=\"1\">\n"
    "    <host name=\"a\" target_pwd=\"\" initiator_pwd=\"\">\n"
    "      <lun id=\"0\" type=\"0\" path=\"/shared\" capacity=\"2048\"/>\n"
    "      <lun id=\"1\" type=\"0\" path=\"/a\" capacity=\"2048\"/>\n"
    "    </host>\n"
    "    <host name=\"b\" target_pwd=\"\" initiator_pwd=\"\">\n"
    "      <lun id=\"3\" type=\"0\" path=\"/shared\" capacity=\"2048\"/>\n"
    "    </host>\n"
    "  </target>\n"
    "  <target name=\"t2\" ip=\"::1\" port=\"3261\" portal=\"2\">\n"
    "    <host name=\"c\" target_pwd=\"\" initiator_pwd=\"\">\n"
    "      <lun id=\"7\" type=\"0\" path=\"/c\" capacity=\"4096\"/>\n"
    "    </host>\n"
    "  </target>\n"
    "</root>\n";

// The lists keep the file's order at each level.
TEST(ReadTargetFile, ReadsEveryTargetHostAndLunInOrder) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, kListsFile);
  const TargetFile f = ReadTargetFile(path);
  ASSERT_EQ(f.targets.size(), 2u);
  ASSERT_EQ(f.targets[0].hosts.size(), 2u);
  EXPECT_EQ(f.targets[0].hosts[0].name, "a");
  ASSERT_EQ(f.targets[0].hosts[0].luns.size(), 2u);
  EXPECT_EQ(f.targets[0].hosts[0].luns[1].path, "/a");
  EXPECT_EQ(f.targets[0].hosts[1].luns[0].id, "3");
  EXPECT_EQ(f.targets[1].ip, "::1");
  EXPECT_EQ(f.targets[1].hosts[0].luns[0].capacity, "4096");

  // A later element names its place: the second host of the first target.
  std::string broken = kListsFile;
  // `<host name="b"` is 14 characters long. Changing it to `<host nom="b"` removes the name
  // attribute from the second host only, and the error gives its 1-based index: host[2].
  broken.replace(broken.find("<host name=\"b\""), 14, "<host nom=\"b\"");
  WriteText(path, broken);
  try {
    ReadTargetFile(path);
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_NE(
        std::string(e.what()).find(R"(attribute "name" of element root/target/host[2] is missing)"),
        std::string::npos)
        << e.what();
  }
}

// A Ceph image may leave its capacity out (its own size is served); a file may not.
TEST(ReadTargetFile, AnRbdLunMayGoWithoutACapacity) {
  // The rbd: path has its capacity removed, and the LUN still reads, with capacity "0".
  std::string text = kListsFile;
  const std::string lun = R"(path="/c" capacity="4096")";
  ASSERT_NE(text.find(lun), std::string::npos);
  text.replace(text.find(lun), lun.size(), R"(path="rbd:pool/image")");
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, text);
  const TargetFile f = ReadTargetFile(path);
  EXPECT_EQ(f.targets[1].hosts[0].luns[0].path, "rbd:pool/image");
  EXPECT_EQ(f.targets[1].hosts[0].luns[0].capacity, "0");

  // "rbd:pool/image" is 14 characters; putting back "/c" gives a file LUN without a capacity,
  // which must fail.
  text.replace(text.find("rbd:pool/image"), 14, "/c");
  WriteText(path, text);
  try {
    ReadTargetFile(path);
    ADD_FAILURE() << "a file LUN without a capacity was read";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(R"(attribute "capacity")"), std::string::npos) << e.what();
  }
}

TEST(ReadTargetFile, NamesTheFileAndWhatIsMissingOrBroken) {
  struct Case {
    // The replacement is done on kGoodTargetFile; e.g. "root" to "config" also renames the closing
    // tag, so the document stays well-formed but has no root element.
    std::string from, to;  // every occurrence is replaced in the good file
    std::string says;
  };
  const Case cases[] = {
      {R"( port="3260" portal)", " portal",
       R"(attribute "port" of element root/target is missing)"},
      {"host", "hostx", "element root/target/host is missing"},
      {"root", "config", "element root is missing"},
      {R"( capacity="  $800")", "", R"(attribute "capacity" of element root/target/host/lun)"},
      {"</host>", "</hots>", "Start-end tags mismatch, line 8:     </hots>"},
  };
  for (const Case& c : cases) {
    std::string text = kGoodTargetFile;
    std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // (host to hostx) is not replaced again without end.
    for (; at != std::string::npos; at = text.find(c.from, at + c.to.size())) {
      text.replace(at, c.from.size(), c.to);
    }
    TempDir dir;
    const std::string path = dir.File("config.xml");
    WriteText(path, text);
    try {
      ReadTargetFile(path);
      ADD_FAILURE() << "no error for " << c.says;
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      // Every message names the file, quoted, besides what is wrong.
      EXPECT_NE(message.find("\"" + path + "\""), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
}

// Unlike LoadConfig, ReadTargetFile's message carries no line number.
TEST(ReadTargetFile, MissingFileIsNamed) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  try {
    ReadTargetFile(path);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + path + "\". No such file or directory");
  }
}

// The error ReadTargetFile gives for `path`, or what went wrong instead. A reader stuck on a
// named pipe is set free by a writer that comes and goes, so the test ends either way.
std::string ErrorReading(const std::string& path) {
  // The read runs on its own thread so that a read blocked on a named pipe cannot hold up the test
  // thread.
  auto result = std::async(std::launch::async, [path] {
    try {
      ReadTargetFile(path);
      return std::string("no error");
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
  });
  // After 10 s a write end is opened without blocking. On a FIFO that succeeds only while a reader
  // waits in open, which lets that open finish, and the close that follows gives it end of file.
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    // A reader stuck anywhere but in the pipe's open stays stuck: the test ends here then.
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      vandelor::testing::FailAndEnd("reading " + path + " did not end within 10 s of a writer");
    }
    // The reader finished only because a writer came, so its answer is replaced with one that
    // fails the comparison.
    return "still reading after 10 s";
  }
  return result.get();
}

// Only a regular file of at most 1 MiB is read: a named pipe would hold the target up for good
// and a link to /dev/zero would be read until memory ran out.
TEST(ReadTargetFile, RefusesWhatIsNotARegularFileOfSensibleSize) {
  // `make` creates the thing at the path. `says` is the reason after the common prefix, which the
  // loop adds.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string says;  // after: Cannot read file "<path>".
  };
  // The link is followed, so /dev/zero is seen as a character device. The last case is 1048577
  // bytes, one over the limit.
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "It is a named pipe, not a regular file"},
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "It is a character device, not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "Is a directory"},
      {"one byte over 1 MiB",
       [](const std::string& p) { WriteText(p, std::string((1u << 20) + 1, ' ')); },
       "It is larger than 1 MiB, too large for a configuration file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("config.xml");
    c.make(path);
    EXPECT_EQ(ErrorReading(path), "Cannot read file \"" + path + "\". " + c.says) << c.name;
  }

  // 1 MiB itself is still read.
  TempDir dir;
  // A new folder and path, as each loop run's folder is removed at its end.
  const std::string path = dir.File("config.xml");
  std::string padded = kGoodTargetFile;
  const std::string open = "<!--", close = "-->";
  // The filler is 1048576 minus the file's size minus the 4 and 3 characters of the comment marks.
  // Added after </root>, this makes the file exactly 1 MiB, which the ASSERT checks before the
  // read.
  padded +=
      open + std::string((1u << 20) - padded.size() - open.size() - close.size(), '-') + close;
  ASSERT_EQ(padded.size(), 1u << 20);
  WriteText(path, padded);
  EXPECT_EQ(ErrorReading(path), "no error");
}

// A strict fault from ReadTargetFile is one line: "Cannot read", the quoted path, the reason, the
// line number and the line cut to 40 characters. Here `    <host name="iqn&y;init" target_pwd="`
// is exactly 40 characters.
TEST(ReadTargetFile, TellsAStrictReadersFaultOnOneLine) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  std::string text = kGoodTargetFile;
  text.replace(text.find("iqn.y:init"), 10, "iqn&y;init");
  WriteText(path, text);
  EXPECT_EQ(ErrorReading(path), "Cannot read \"" + path +
                                    "\": Reference to undefined entity 'y', line 6:     <host "
                                    "name=\"iqn&y;init\" target_pwd=\"");
}

// file_mode is compared with the permission bits given to chmod. The same file is re-read under
// each of the three modes in turn.
TEST(ReadTargetFile, GivesTheModeOfTheFileItRead) {
  TempDir dir;
  const std::string path = dir.File("config.xml");
  WriteText(path, kGoodTargetFile);
  for (const unsigned mode : {0600u, 0644u, 0640u}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(ReadTargetFile(path).file_mode, mode);
  }
}

}  // namespace
}  // namespace vandelor::config
