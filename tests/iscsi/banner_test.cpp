// The start banner is read in the panel's narrow console pane: short lines, nothing lost.
#include "iscsi/banner.h"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "iscsi/console.h"

namespace vandelor::iscsi {
namespace {

// One case for WrapWords: the text, the width in columns and the lines expected back. Lines after
// the first start with a two-space indent.
struct WrapCase {
  std::string text;
  std::size_t columns;
  std::vector<std::string> lines;
};

// The cases show the rules. Empty text gives no lines, and a line exactly as wide as the limit
// stays whole. "one two three four" at 9 columns breaks after "two" because adding " three" would
// reach 13. Runs of spaces at either end or between words are dropped.
TEST(WrapWords, CutsAtSpacesAndIndentsWhatGoesOn) {
  const std::vector<WrapCase> cases = {
      {"", 10, {}},
      {"short", 10, {"short"}},
      {"exactly 10", 10, {"exactly 10"}},
      {"one two three four", 9, {"one two", "  three", "  four"}},
      // A word longer than a line keeps a line of its own, whole.
      {"image: /a/very/long/path/to/disk.img served",
       12,
       {"image:", "  /a/very/long/path/to/disk.img", "  served"}},
      {"  spaces   between  ", 20, {"spaces between"}},
  };
  // One exchange per case; each starts from the case's own text and width.
  for (const auto& c : cases) {
    // Names the text and width in any failure, since every case runs in this one test.
    SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.columns));
    EXPECT_EQ(WrapWords(c.text, c.columns), c.lines);
  }
}

// Flattens the banner into its words, each followed by one space. A phrase is then found whatever
// the line breaks and indents, even when it is wrapped over several lines. It also folds repeated
// spaces, so tests about spacing compare whole lines instead.
std::string Words(const std::vector<BannerLine>& banner) {
  std::ostringstream words;
  for (const auto& line : banner) {
    std::istringstream in(line.text);
    for (std::string word; in >> word;) words << word << ' ';
  }
  return words.str();
}

// One target with one host that sees one LUN, as the panel writes it.
TargetSettings OneOfEach(const std::string& image, std::uint64_t capacity) {
  // The target's fields by position: name, address, port, the portal group shown as "portal group
  // 1", and an empty host list.
  TargetSettings settings;
  settings.targets.push_back({"vandelor", "192.168.100.200", 3260, 1, {}});
  // The host: initiator name, an empty target secret and an empty initiator secret (CHAP off), and
  // LUN 0 with the image and its capacity in 512-byte sectors.
  settings.targets[0].hosts.push_back({"iqn-workstation", "", "", {{0, image, capacity}}});
  return settings;
}

TEST(StartBanner, EveryLineFitsThePaneAndSaysItAll) {
  // 2097152 sectors of 512 bytes is 1073741824 bytes, which the banner must show as "1.0 GiB".
  TargetSettings settings = OneOfEach("/home/user/images/disk.img", 2097152);
  // A reference into the settings. Each variant sets both secrets, so nothing carries over from
  // the variant before.
  HostSettings& host = settings.targets[0].hosts[0];
  struct Variant {
    std::string target_pwd, initiator_pwd;
    bool write_protected;
    std::string says;
  };
  const std::vector<Variant> variants = {
      {"", "", false, "CHAP is off: any host that gives the allowed initiator name may log in"},
      {"secret-one-12", "", true,
       "the image cannot be written (a read-only file or device): the disk is served "
       "write-protected, and writes fail"},
      {"secret-one-12", "", false,
       "CHAP is on, one-way: the initiator must prove it knows target_pwd"},
      {"secret-one-12", "secret-two-12", false,
       "CHAP is on, mutual: the initiator must prove it knows target_pwd, and the target proves "
       "it knows initiator_pwd when the initiator asks"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.says);
    host.target_secret = v.target_pwd;
    host.initiator_secret = v.initiator_pwd;
    std::set<std::string> read_only;
    // Marking the LUN's image path read-only makes the banner call the disk write-protected.
    if (v.write_protected) read_only.insert(host.luns[0].image_path);
    const auto banner = StartBanner(settings, read_only);
    ASSERT_FALSE(banner.empty());
    // The one line of the quietest level says where the target listens.
    EXPECT_EQ(banner[0].level, kErrorsOnly);
    // Only the first line is at the quietest level; all later lines must be at kEvents.
    EXPECT_EQ(banner[0].text, "vandelor listening on 192.168.100.200:3260");
    for (std::size_t i = 1; i < banner.size(); ++i) EXPECT_EQ(banner[i].level, kEvents);
    for (const auto& line : banner) EXPECT_LE(line.text.size(), kBannerColumns) << line.text;
    const std::string words = Words(banner);
    // Each part ends in a space, as Words writes it, so a part can't match just the start of a
    // longer word.
    for (const std::string& part :
         {std::string("portal group 1, target vandelor, LUN 0 "),
          std::string("image: /home/user/images/disk.img "),
          std::string("size: 2097152 sectors of 512 bytes (1.0 GiB) "),
          std::string("allowed initiator: iqn-workstation "),
          std::string("write memory: 256 MiB for data on its way to the image, all sessions "
                      "together (vandelor --write-memory MIB) "),
          v.says + " ", std::string("press Ctrl+C to stop ")}) {
      // Prints the whole word run, so a failure shows what the banner did say.
      EXPECT_NE(words.find(part), std::string::npos) << part << "\nin: " << words;
    }
  }
}

// A path is never cut at its spaces nor has them folded: the user must be able to read it back
// as it is, on the label's line where it fits and on its own line where it does not.
TEST(StartBanner, PathsAreShownWholeSpacesAndAll) {
  // The image path is left empty here; each case fills it in.
  TargetSettings settings = OneOfEach("", 2048);
  struct Case {
    std::string image, state;
    std::vector<std::string> lines;
  };
  // The first case fits after its labels. The second is too long, so each path goes to its own
  // indented line under its label, with the doubled space in "My  Disks" kept.
  const std::vector<Case> cases = {
      {"/srv/a b.img", "/srv/st", {"image: /srv/a b.img", "state folder: /srv/st"}},
      {"/home/user/My  Disks/a disk image with a long name.img",
       "/home/user/vandelor/state folder of mine",
       {"image:", "  /home/user/My  Disks/a disk image with a long name.img",
        "state folder:", "  /home/user/vandelor/state folder of mine"}},
  };
  for (const Case& c : cases) {
    // The settings are reused; each case overwrites both paths.
    settings.targets[0].hosts[0].luns[0].image_path = c.image;
    settings.state_dir = c.state;
    std::vector<std::string> texts;
    // The banner's line texts, compared whole. Words would fold the doubled spaces this test is
    // about.
    for (const auto& line : StartBanner(settings, {})) texts.push_back(line.text);
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
  }
}

// How the disk is read and written, wrapped like the rest and before the line that closes the
// banner, for one LUN and for lists alike.
TEST(StartBanner, SaysHowTheDiskIsReadAndWrittenBeforeItsLastLine) {
  TargetSettings lists = OneOfEach("/srv/a.img", 2048);
  // A second target on the IPv6 loopback address, port 3261, portal group 2, so the rule is also
  // checked with more than one target.
  lists.targets.push_back({"second", "::1", 3261, 2, {}});
  lists.targets[1].hosts.push_back({"iqn-node-c", "", "", {{0, "/srv/c.img", 4096}}});
  // Passed as StartBanner's third argument. The banner must show it after "disk I/O:".
  const std::string refused =
      "a pool of threads; the kernel refuses io_uring (Operation not permitted)";
  for (const TargetSettings& settings : {OneOfEach("/srv/a.img", 2048), lists}) {
    const auto banner = StartBanner(settings, {}, refused);
    ASSERT_GE(banner.size(), 3u);
    EXPECT_EQ(banner.back().text, "press Ctrl+C to stop");
    for (const auto& line : banner) EXPECT_LE(line.text.size(), kBannerColumns) << line.text;
    const std::string words = Words(banner);
    // The refused text directly followed by the closing line proves the disk I/O note comes last
    // before it.
    EXPECT_NE(words.find("disk I/O: " + refused + " press Ctrl+C to stop"), std::string::npos)
        << words;
    // Without the third argument, no disk I/O note appears at all.
    EXPECT_EQ(Words(StartBanner(settings, {})).find("disk I/O"), std::string::npos);
  }
}

TEST(StartBanner, ListsEveryAddressTargetHostAndImageOnce) {
  TargetSettings settings = OneOfEach("/srv/shared.img", 2048);
  // A second host on the first target with LUN 3 and the same image. Setting only its target
  // secret shows as "CHAP one-way".
  settings.targets[0].hosts.push_back(
      {"iqn-node-b", "secret-one-12", "", {{3, "/srv/shared.img", 2048}}});
  settings.targets.push_back({"second", "::1", 3261, 2, {}});
  settings.targets[1].hosts.push_back({"iqn-node-c", "", "", {{0, "/srv/c.img", 4096}}});
  // /srv/c.img is the one read-only image, so only its line says write-protected.
  const auto banner = StartBanner(settings, {"/srv/c.img"});
  ASSERT_GE(banner.size(), 2u);
  EXPECT_EQ(banner[0].text, "vandelor listening on 192.168.100.200:3260");
  // One listening line per target, in order. The IPv6 address is shown in brackets before the
  // port.
  EXPECT_EQ(banner[1].text, "vandelor listening on [::1]:3261");
  for (const auto& line : banner) EXPECT_LE(line.text.size(), kBannerColumns) << line.text;
  const std::string words = Words(banner);
  // 4096 sectors of 512 bytes is 2097152 bytes, shown as "2.0 MiB".
  for (const std::string part :
       {"host iqn-workstation: LUN 0; CHAP off ", "host iqn-node-b: LUN 3; CHAP one-way ",
        "host iqn-node-c: LUN 0; CHAP off ", "image: /srv/shared.img size: 2048 sectors",
        "image: /srv/c.img size: 4096 sectors of 512 bytes (2.0 MiB), write-protected "}) {
    EXPECT_NE(words.find(part), std::string::npos) << part << "\nin: " << words;
  }
  // Searching again after the first hit must find nothing. The image two hosts share is listed
  // once, not once per host.
  EXPECT_EQ(words.find("shared.img", words.find("shared.img") + 1), std::string::npos) << words;
}

}  // namespace
}  // namespace vandelor::iscsi
