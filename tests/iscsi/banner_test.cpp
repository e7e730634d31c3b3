// The start banner is read in the panel's narrow console pane: short lines, nothing lost.
#include "iscsi/banner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "iscsi/console.h"

namespace vandelor::iscsi {
namespace {

struct WrapCase {
  std::string text;
  std::size_t columns;
  std::vector<std::string> lines;
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.columns));
    EXPECT_EQ(WrapWords(c.text, c.columns), c.lines);
  }
}

std::string Words(const std::vector<BannerLine>& banner) {
  std::ostringstream words;
  for (const auto& line : banner) {
    std::istringstream in(line.text);
    for (std::string word; in >> word;) words << word << ' ';
  }
  return words.str();
}

TEST(StartBanner, EveryLineFitsThePaneAndSaysItAll) {
  TargetSettings settings;
  settings.target_name = "vandelor";
  settings.ip = "192.168.100.200";
  settings.initiator_name = "iqn-workstation";
  settings.image_path = "/home/user/images/disk.img";
  settings.capacity_sectors = 2097152;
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
    settings.target_secret = v.target_pwd;
    settings.initiator_secret = v.initiator_pwd;
    const auto banner = StartBanner(settings, v.write_protected);
    ASSERT_FALSE(banner.empty());
    // The one line of the quietest level says where the target listens.
    EXPECT_EQ(banner[0].level, kErrorsOnly);
    EXPECT_EQ(banner[0].text, "vandelor listening on 192.168.100.200:3260");
    for (std::size_t i = 1; i < banner.size(); ++i) EXPECT_EQ(banner[i].level, kEvents);
    for (const auto& line : banner) EXPECT_LE(line.text.size(), kBannerColumns) << line.text;
    const std::string words = Words(banner);
    for (const std::string& part :
         {std::string("portal group 1, target vandelor, LUN 0 "),
          std::string("image: /home/user/images/disk.img "),
          std::string("size: 2097152 sectors of 512 bytes (1.0 GiB) "),
          std::string("allowed initiator: iqn-workstation "),
          std::string("write memory: 256 MiB for data on its way to the image, all sessions "
                      "together (vandelor --write-memory MIB) "),
          v.says + " ", std::string("press Ctrl+C to stop ")}) {
      EXPECT_NE(words.find(part), std::string::npos) << part << "\nin: " << words;
    }
  }
}

// A path is never cut at its spaces nor has them folded: the user must be able to read it back
// as it is, on the label's line where it fits and on its own line where it does not.
TEST(StartBanner, PathsAreShownWholeSpacesAndAll) {
  TargetSettings settings;
  settings.initiator_name = "iqn-workstation";
  settings.capacity_sectors = 2048;
  struct Case {
    std::string image, state;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"/srv/a b.img", "/srv/st", {"image: /srv/a b.img", "state folder: /srv/st"}},
      {"/home/user/My  Disks/a disk image with a long name.img",
       "/home/user/vandelor/state folder of mine",
       {"image:", "  /home/user/My  Disks/a disk image with a long name.img",
        "state folder:", "  /home/user/vandelor/state folder of mine"}},
  };
  for (const Case& c : cases) {
    settings.image_path = c.image;
    settings.state_dir = c.state;
    std::vector<std::string> texts;
    for (const auto& line : StartBanner(settings, false)) texts.push_back(line.text);
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
