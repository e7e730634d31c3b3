// The target's start banner: where it listens, what it serves and to whom.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "iscsi/settings.h"

namespace vandelor::iscsi {

// The banner is read in the panel's console pane, which shows about 55 characters of a line
// without scrolling sideways. The console puts a 9-character time stamp ("12:34:56 ") before
// each line, which leaves this many for the banner's text.
inline constexpr std::size_t kBannerColumns = 44;

struct BannerLine {
  int level;  // the console's debug level from which it shows
  std::string text;
};

// Every line of the banner, in order; the first says where the target listens and shows at
// every level. `write_protected`: the images that could only be opened for reading. `disk_io`,
// when given: how the images are read and written.
std::vector<BannerLine> StartBanner(const TargetSettings& settings,
                                    const std::set<std::string>& write_protected,
                                    const std::string& disk_io = {});

// `text` cut at spaces into lines of at most `columns` characters, each after the first
// indented by two spaces to show it goes on. A word longer than a line (a long path, say) is
// kept whole on a line of its own.
std::vector<std::string> WrapWords(const std::string& text, std::size_t columns);

}  // namespace vandelor::iscsi
