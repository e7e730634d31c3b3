/*
 * Checks SettingsFromFile, which turns the panel's config::TargetFile of plain strings into
 * TargetSettings, along with the parsers for command-line options. GoodFile holds one valid value
 * per field, and ToFile nests it into one target, one host and one LUN. Each refusal case changes
 * one field of a fresh copy and looks for the setting and its quoted value in the SettingsError
 * message. ListsFile builds two targets that share an image, to test lists, duplicates and
 * UnitsOf, which merges LUNs naming one image into one unit. Relative image paths resolve against
 * the folder given as the second argument.
 */
#include "iscsi/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace vandelor::iscsi {
namespace {

// The one-of-each file the panel writes, flat: each case changes one attribute.
struct Flat {
  // Every field is text as read from the file, so all parsing and range checks belong to
  // SettingsFromFile.
  std::string app, console_ip, console_port, console_debug_level;
  std::string target_name, target_ip, target_port, target_portal;
  std::string host_name, host_target_pwd, host_initiator_pwd;
  std::string lun_id, lun_type, lun_path, lun_capacity;
};

// The trailing {} are the empty host and LUN lists filled on the next lines, so
// targets[0].hosts[0].luns[0] always exists.
config::TargetFile ToFile(const Flat& f) {
  config::TargetFile file;
  file.app = f.app;
  file.console_ip = f.console_ip;
  file.console_port = f.console_port;
  file.console_debug_level = f.console_debug_level;
  file.targets.push_back({f.target_name, f.target_ip, f.target_port, f.target_portal, {}});
  file.targets[0].hosts.push_back({f.host_name, f.host_target_pwd, f.host_initiator_pwd, {}});
  file.targets[0].hosts[0].luns.push_back({f.lun_id, f.lun_type, f.lun_path, f.lun_capacity});
  return file;
}

// Both secrets stay empty, which is accepted, and so is the empty console_ip.
Flat GoodFile() {
  Flat f;
  f.app = "vandelor";
  f.console_ip = "";
  f.console_port = "3260";
  f.console_debug_level = "1";
  f.target_name = "vandelor";
  f.target_ip = "192.168.1.20";
  f.target_port = "3260";
  f.target_portal = "1";
  f.host_name = "iqn.1991-05.com.microsoft:pc";
  f.lun_id = "0";
  f.lun_type = "0";
  f.lun_path = "/images/disk.img";
  f.lun_capacity = "2048";
  return f;
}

TEST(SettingsTest, TakesThePanelsFile) {
  const auto s = SettingsFromFile(ToFile(GoodFile()), "/app");
  EXPECT_EQ(s.debug_level, 1);
  EXPECT_EQ(s.targets.at(0).name, "vandelor");
  EXPECT_EQ(s.targets.at(0).ip, "192.168.1.20");
  EXPECT_EQ(s.targets.at(0).port, 3260);
  EXPECT_EQ(s.targets.at(0).portal_group, 1);
  EXPECT_EQ(s.targets.at(0).hosts.at(0).initiator_name, "iqn.1991-05.com.microsoft:pc");
  EXPECT_EQ(s.targets.at(0).hosts.at(0).luns.at(0).id, 0u);
  EXPECT_EQ(s.targets.at(0).hosts.at(0).luns.at(0).image_path, "/images/disk.img");
  EXPECT_EQ(s.targets.at(0).hosts.at(0).luns.at(0).capacity_sectors, 2048u);
}

// A leading space is allowed in the debug level, and a relative image path is joined to "/app".
TEST(SettingsTest, AcceptsWhatTheFieldsMayHold) {
  auto f = GoodFile();
  f.console_debug_level = " 3";
  f.target_ip = "::1";
  f.lun_capacity = "8589934592";  // 4 TiB: beyond 32 bits
  f.lun_path = "disk.img";
  const auto s = SettingsFromFile(ToFile(f), "/app");
  EXPECT_EQ(s.debug_level, 3);
  EXPECT_EQ(s.targets.at(0).ip, "::1");
  EXPECT_EQ(s.targets.at(0).hosts.at(0).luns.at(0).capacity_sectors, 8589934592u);
  EXPECT_EQ(s.targets.at(0).hosts.at(0).luns.at(0).image_path, "/app/disk.img");
}

struct Refusal {
  std::function<void(Flat&)> change;
  std::string expected;  // part of the message: the setting and its value
};

// Each case starts from a fresh good file so that only its own change is wrong. An accepted file
// counts as a failure, and the message must contain the case's text.
TEST(SettingsTest, RefusesEachBadSettingByName) {
  // Secrets need at least 12 bytes ("elevenbytes" has 11), an initiator secret needs a target
  // secret beside it, and the two must differ. LUN ids must stay below 16384, the same limit
  // OpenDisk refuses.
  const Refusal cases[] = {
      {[](auto& f) { f.console_debug_level = "1.5"; }, "debug_level \"1.5\""},
      {[](auto& f) { f.console_debug_level = "."; }, "debug_level \".\""},
      {[](auto& f) { f.console_debug_level = ""; }, "debug_level \"\""},
      {[](auto& f) { f.console_debug_level = "-1"; }, "debug_level \"-1\""},
      {[](auto& f) { f.target_name = ""; }, "target name \"\" is empty"},
      {[](auto& f) { f.target_name = "two words"; }, "target name \"two words\""},
      {[](auto& f) { f.target_ip = "No. IP Address"; }, "target ip \"No. IP Address\""},
      {[](auto& f) { f.target_ip = ""; }, "target ip \"\""},
      {[](auto& f) { f.target_port = "0"; }, "target port \"0\""},
      {[](auto& f) { f.target_port = "70000"; }, "target port \"70000\""},
      {[](auto& f) { f.target_portal = "x"; }, "target portal \"x\""},
      {[](auto& f) { f.host_name = ""; }, "host name \"\" is empty"},
      {[](auto& f) { f.host_target_pwd = "elevenbytes"; }, "target_pwd is shorter than 12 bytes"},
      {[](auto& f) {
         f.host_target_pwd = "twelve bytes";
         f.host_initiator_pwd = "short";
       },
       "initiator_pwd is shorter than 12 bytes"},
      {[](auto& f) { f.host_initiator_pwd = "twelve bytes"; },
       "initiator_pwd is set but target_pwd is empty"},
      {[](auto& f) {
         f.host_target_pwd = "twelve bytes";
         f.host_initiator_pwd = "twelve bytes";
       },
       "target_pwd and initiator_pwd are the same"},
      {[](auto& f) { f.lun_id = "abc"; }, "lun id \"abc\""},
      {[](auto& f) { f.lun_id = "16384"; }, "lun id \"16384\""},
      {[](auto& f) { f.lun_type = "1"; }, "lun type \"1\""},
      {[](auto& f) { f.lun_path = ""; }, "lun path \"\" is empty"},
      {[](auto& f) { f.lun_capacity = "0"; }, "lun capacity \"0\""},
      {[](auto& f) { f.lun_capacity = "-5"; }, "lun capacity \"-5\""},
      {[](auto& f) { f.lun_capacity = "lots"; }, "lun capacity \"lots\""},
  };
  for (const auto& c : cases) {
    auto f = GoodFile();
    c.change(f);
    try {
      SettingsFromFile(ToFile(f), "/app");
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// target_pwd becomes target_secret, and the initiator secret may stay empty.
TEST(SettingsTest, TakesTheChapSecrets) {
  auto f = GoodFile();
  f.host_target_pwd = "twelve bytes";
  auto s = SettingsFromFile(ToFile(f), "/app");
  EXPECT_EQ(s.targets.at(0).hosts.at(0).target_secret, "twelve bytes");
  EXPECT_EQ(s.targets.at(0).hosts.at(0).initiator_secret, "");
  f.host_initiator_pwd = "another secret";
  s = SettingsFromFile(ToFile(f), "/app");
  EXPECT_EQ(s.targets.at(0).hosts.at(0).initiator_secret, "another secret");
}

// Each pair breaks one secret rule from above; the message must state the rule without the
// secret's text.
TEST(SettingsTest, SecretsStayOutOfTheMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"hunter2", ""},                       // too short
      {"", "hunter2hunter2"},                // only the initiator's
      {"hunter2hunter2", "hunter2"},         // the initiator's too short
      {"hunter2hunter2", "hunter2hunter2"},  // the same both ways
  };
  for (const auto& [target_pwd, initiator_pwd] : cases) {
    auto f = GoodFile();
    f.host_target_pwd = target_pwd;
    f.host_initiator_pwd = initiator_pwd;
    try {
      SettingsFromFile(ToFile(f), "/app");
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

// Two targets; the first lets two hosts in, who share /images/shared.img.
config::TargetFile ListsFile() {
  // Both hosts of the first target map /images/shared.img at 2048 sectors, under LUN 0 and LUN 5.
  // The second target's relative other.img resolves against the base folder.
  config::TargetFile f = ToFile(GoodFile());
  f.targets[0].name = "iqn.2026-01.test:one";
  f.targets[0].hosts[0].name = "iqn.node-a";
  f.targets[0].hosts[0].luns[0].path = "/images/shared.img";
  f.targets[0].hosts[0].luns.push_back({"1", "0", "/images/a.img", "4096"});
  f.targets[0].hosts.push_back({"iqn.node-b", "", "", {{"5", "0", "/images/shared.img", "2048"}}});
  f.targets.push_back({"iqn.2026-01.test:two", "127.0.0.1", "3261", "2", {}});
  f.targets[1].hosts.push_back({"iqn.node-a", "", "", {{"0", "0", "other.img", "2048"}}});
  return f;
}

// shared.img, a.img and other.img make three units. first_id is the LUN id where an image first
// appears: 0 for shared.img and 1 for a.img.
TEST(SettingsTest, TakesEveryTargetHostAndLun) {
  const TargetSettings s = SettingsFromFile(ListsFile(), "/app");
  ASSERT_EQ(s.targets.size(), 2u);
  ASSERT_EQ(s.targets[0].hosts.size(), 2u);
  EXPECT_EQ(s.targets[0].hosts[0].luns.size(), 2u);
  EXPECT_EQ(s.targets[0].hosts[1].luns[0].id, 5u);
  EXPECT_EQ(s.targets[1].port, 3261);
  EXPECT_EQ(s.targets[1].hosts[0].luns[0].image_path, "/app/other.img");
  // One image named twice is one unit, named after its first mention.
  const std::vector<UnitSettings> units = UnitsOf(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].image_path, "/images/shared.img");
  EXPECT_EQ(units[0].first_id, 0u);
  EXPECT_EQ(units[1].first_id, 1u);
}

// Names compare without regard to letter case, so a change of case alone still clashes. LUN ids
// need only be unique within one host, since ListsFile reuses 0 across hosts. A bad value in a
// multi-target file gets its location appended, and every message must stay on one line.
TEST(SettingsTest, RefusesTwiceGivenNamesIdsAndTwoSizesOfOneImage) {
  struct ListCase {
    std::function<void(config::TargetFile&)> change;
    std::string expected;
  };
  const ListCase list_cases[] = {
      {[](auto& f) { f.targets[1].name = "IQN.2026-01.test:ONE"; },
       "target name \"IQN.2026-01.test:ONE\" is given twice"},
      {[](auto& f) { f.targets[0].hosts[1].name = "iqn.NODE-a"; },
       "host name \"iqn.NODE-a\" is given twice in target iqn.2026-01.test:one"},
      {[](auto& f) { f.targets[0].hosts[0].luns[1].id = "0"; },
       "lun id \"0\" is given twice in host iqn.node-a of target iqn.2026-01.test:one"},
      {[](auto& f) { f.targets[0].hosts[1].luns[0].capacity = "4096"; },
       "lun path \"/images/shared.img\" is given with two capacities (2048 and 4096 sectors)"},
      // A bad value in a file of several says where it is.
      {[](auto& f) { f.targets[1].hosts[0].luns[0].capacity = "0"; },
       "lun capacity \"0\" is out of range (1 to 18014398509481984) (lun 0 of host iqn.node-a "
       "of target iqn.2026-01.test:two)"},
  };
  for (const auto& c : list_cases) {
    auto f = ListsFile();
    c.change(f);
    try {
      SettingsFromFile(f, "/app");
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

// A Ceph image's name is the cluster's: neither made absolute nor resolved as a file (a file
// of that name in the current folder must not make two images one), and its capacity may be
// left to the image; a file's may not.
TEST(SettingsTest, TakesRbdPathsAsWrittenAndTheirCapacityFromTheImage) {
  // Both hosts' LUNs name rbd:rbd/shared with capacity 0, which leaves it to the image, and they
  // still form one unit. The rbd:rbd/other LUN keeps its 2048 sectors.
  config::TargetFile f = ListsFile();
  f.targets[0].hosts[0].luns[0].path = "rbd:rbd/shared";
  f.targets[0].hosts[0].luns[0].capacity = "0";
  f.targets[0].hosts[1].luns[0].path = "rbd:rbd/shared";
  f.targets[0].hosts[1].luns[0].capacity = "0";
  f.targets[1].hosts[0].luns[0].path = "rbd:rbd/other";
  const TargetSettings s = SettingsFromFile(f, "/app");
  EXPECT_EQ(s.targets[0].hosts[0].luns[0].image_path, "rbd:rbd/shared");
  EXPECT_EQ(s.targets[0].hosts[0].luns[0].capacity_sectors, 0u);
  const std::vector<UnitSettings> units = UnitsOf(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].image_path, "rbd:rbd/shared");
  EXPECT_EQ(units[2].image_path, "rbd:rbd/other");
  EXPECT_EQ(units[2].capacity_sectors, 2048u);
  EXPECT_EQ(UnitKeyOf("rbd:rbd/shared"), "rbd:rbd/shared");

  // One mention of the shared image giving 2048 while the other gives 0 counts as two capacities.
  f.targets[0].hosts[1].luns[0].capacity = "2048";
  EXPECT_THROW(SettingsFromFile(f, "/app"), SettingsError) << "two capacities of one image";
  f = ListsFile();
  // A file image given capacity 0 is refused.
  f.targets[0].hosts[0].luns[1].capacity = "0";
  EXPECT_THROW(SettingsFromFile(f, "/app"), SettingsError) << "a file without a capacity";
}

// Takes whole MiB from 16 to 1048576. Leading zeros read as decimal ("0256" is 256 MiB), and
// 1048576 MiB = 1 << 40 bytes. The refusals cover both bounds, values beyond 32 bits, signs,
// suffixes, a leading space, fractions and hex, each quoted back exactly.
TEST(SettingsTest, WriteMemoryOptionTakesWholeMibInRange) {
  const std::pair<const char*, std::size_t> good[] = {
      {"16", 16 * kMiB}, {"0256", 256 * kMiB}, {"1048576", std::size_t{1} << 40}};
  for (const auto& [text, bytes] : good) EXPECT_EQ(WriteMemoryFromOption(text), bytes) << text;
  for (const char* bad :
       {"15", "0", "1048577", "9999999999", "99999999999", "", "-1", "64k", " 64", "6.5", "0x40"}) {
    try {
      WriteMemoryFromOption(bad);
      ADD_FAILURE() << "took \"" << bad << "\"";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("--write-memory takes a whole number of MiB from 16 to 1048576, not "
                            "\"") +
                    bad + "\"");
    }
  }
}

// Trailing slashes are trimmed and spaces are kept, while relative paths and the root are refused.
// The message shows a newline as '?'. For the 5000-character path only the text up to the opening
// quote is checked, since rfind(..., 0) == 0 is a starts-with test.
TEST(SettingsTest, StateDirOptionTakesAnAbsoluteFolder) {
  const std::pair<const char*, const char*> good[] = {
      {"/var/lib/vandelor", "/var/lib/vandelor"}, {"/srv/state//", "/srv/state"}, {"/a b", "/a b"}};
  for (const auto& [text, folder] : good) EXPECT_EQ(StateFolderFromOption(text), folder) << text;
  const std::pair<std::string, std::string> bad[] = {{"", ""},
                                                     {"state", "state"},
                                                     {"./state", "./state"},
                                                     {"~/state", "~/state"},
                                                     {"/", "/"},
                                                     {"//", "//"},
                                                     {"/srv/a\nb", "/srv/a?b"},
                                                     {"/" + std::string(5000, 'x'), ""}};
  for (const auto& [text, shown] : bad) {
    try {
      StateFolderFromOption(text);
      ADD_FAILURE() << "took \"" << text << "\"";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "--state-dir takes the absolute path of a folder, not \"" + shown, 0),
                0u)
          << e.what();
    }
  }
  // "state" is appended whether or not the folder ends in a slash.
  EXPECT_EQ(DefaultStateFolder("/opt/vandelor/"), "/opt/vandelor/state");
  EXPECT_EQ(DefaultStateFolder("/opt/vandelor"), "/opt/vandelor/state");
}

TEST(SettingsTest, AServiceKeepsItsStateAwayFromItsConfigFile) {
  struct Case {
    StateEnvironment env;
    const char* folder;
  };
  // A non-empty first field wins: its first absolute colon-separated entry is used, with the
  // trailing slash trimmed. Otherwise a set flag picks the fixed folder under /var/lib. With the
  // flag unset, an absolute second field gets the program's folder name appended, else an absolute
  // third field gets .local/state plus that name. With none of them absolute, the result is empty.
  const Case cases[] = {
      {{"/var/lib/vandelor", "", "/root", true}, "/var/lib/vandelor"},
      // systemd lists one folder per StateDirectory= entry; the first is the target's.
      {{"/var/lib/vandelor:/var/lib/other", "", "", false}, "/var/lib/vandelor"},
      {{"relative:/srv/state/", "", "", false}, "/srv/state"},
      {{"", "/home/u/.state", "/home/u", true}, "/var/lib/vandelor"},
      {{"", "/home/u/.state", "/home/u", false}, "/home/u/.state/vandelor"},
      {{"", "relative", "/home/u", false}, "/home/u/.local/state/vandelor"},
      {{"", "", "/home/u/", false}, "/home/u/.local/state/vandelor"},
      {{"", "", "", false}, ""},
      {{"", "", "relative", false}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceStateFolder(c.env), c.folder)
        << c.env.state_directory << " | " << c.env.xdg_state_home << " | " << c.env.home;
  }
}

// Absolute paths stay as given, and relative ones are joined to the working folder without a
// doubled slash at the root. An empty path, or one with a newline, is refused with the option's
// name leading the message.
TEST(SettingsTest, FileOptionsAreMadeAbsoluteFromTheWorkingFolder) {
  EXPECT_EQ(FilePathFromOption("--config", "/etc/vandelor/config.xml", "/tmp"),
            "/etc/vandelor/config.xml");
  EXPECT_EQ(FilePathFromOption("--config", "conf/a b.xml", "/srv"), "/srv/conf/a b.xml");
  EXPECT_EQ(FilePathFromOption("--metrics-file", "v.prom", "/"), "/v.prom");
  for (const std::string bad : {"", "a\nb.xml"}) {
    try {
      FilePathFromOption("--metrics-file", bad, "/srv");
      ADD_FAILURE() << "took \"" << bad << "\"";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("--metrics-file takes the path of a file"));
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
