/*
 * Builds the start banner as text lines, each tagged with the console level from which it shows.
 * StartBanner picks one of two layouts: SingleBanner for exactly one target with one host and one
 * LUN, written out in sentences, or ListsBanner for everything else, listing every address,
 * target, host and image. Texts go through Add, which folds them to kBannerColumns with WrapWords,
 * or through AddPath, which never splits a path. An optional disk I/O line is slipped in before
 * the closing line.
 */
#include "iscsi/banner.h"

#include <cstdio>
#include <set>

#include "iscsi/console.h"
#include "iscsi/pdu/codec.h"

namespace vandelor::iscsi {

namespace {

// One decimal in GiB from 1 GiB up, otherwise in MiB: 2097152 sectors gives "1.0 GiB", and 2048
// sectors gives "1.0 MiB".
std::string SizeText(std::uint64_t sectors) {
  const std::uint64_t bytes = sectors * 512;
  char buf[64];
  if (bytes >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  }
  return buf;
}

constexpr char kIndent[] = "  ";

}  // namespace

// Runs of spaces yield empty words, which are dropped. For "aaa bbb ccc" at 7 columns, "aaa bbb"
// fits exactly (3 + 1 + 3), and "ccc" would make 11, so it starts the indented line "  ccc".
std::vector<std::string> WrapWords(const std::string& text, std::size_t columns) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    // For the last word, find gives npos, which is clamped to the size; `at` then passes the end
    // and ends the loop.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // A word too long for any line still goes whole onto the fresh indented line, and the next
    // word flushes it.
    if (!line.empty() && line.size() + 1 + word.size() > columns) {
      lines.push_back(std::move(line));
      line = kIndent;
    }
    // A word after the indent gets no extra space.
    if (line.empty() || line == kIndent) {
      line += word;
    } else {
      line += ' ' + word;
    }
  }
  // Empty or all-blank text gives no lines at all.
  if (!line.empty() && line != kIndent) lines.push_back(std::move(line));
  return lines;
}

namespace {

// Text folded at word ends to the banner's width.
void Add(std::vector<BannerLine>& banner, int level, const std::string& text) {
  for (std::string& line : WrapWords(text, kBannerColumns))
    banner.push_back({level, std::move(line)});
}

// A path is shown exactly as it is, spaces and all: after its label where it fits, else on a
// line of its own.
void AddPath(std::vector<BannerLine>& banner, int level, const std::string& label,
             const std::string& path) {
  if (label.size() + 1 + path.size() <= kBannerColumns) {
    banner.push_back({level, label + " " + path});
  } else {
    banner.push_back({level, label});
    // The path is indented on its own line and may exceed kBannerColumns, because it is never
    // folded.
    banner.push_back({level, kIndent + path});
  }
}

std::string CapacityText(std::uint64_t sectors) {
  // Only a Ceph image goes without a capacity in config.xml.
  if (sectors == 0) return "the image's own, growing as it does (rbd resize)";
  return std::to_string(sectors) + " sectors of 512 bytes (" + SizeText(sectors) + ")";
}

// Reads only the first target, host and LUN, so each list must be non-empty; StartBanner calls it
// only when each holds exactly one.
std::vector<BannerLine> SingleBanner(const TargetSettings& settings, bool write_protected) {
  const PortalTarget& target = settings.targets.front();
  const HostSettings& host = target.hosts.front();
  const LunSettings& lun = host.luns.front();
  std::vector<BannerLine> banner;
  // Even the quietest level says that the target runs and where.
  Add(banner, kErrorsOnly, "vandelor listening on " + HostPortText(target.ip, target.port));
  Add(banner, kEvents,
      "portal group " + std::to_string(target.portal_group) + ", target " + target.name + ", LUN " +
          std::to_string(lun.id));
  AddPath(banner, kEvents, "image:", lun.image_path);
  Add(banner, kEvents, "size: " + CapacityText(lun.capacity_sectors));
  if (write_protected) {
    Add(banner, kEvents,
        "the image cannot be written (a read-only file or device): the disk is served "
        "write-protected, and writes fail");
  }
  Add(banner, kEvents, "allowed initiator: " + host.initiator_name);
  AddPath(banner, kEvents, "state folder:", settings.state_dir);
  Add(banner, kEvents,
      "(reservations kept with APTPL, the sanitize mark; vandelor --state-dir DIR)");
  Add(banner, kEvents,
      "write memory: " + std::to_string(settings.write_memory / kMiB) +
          " MiB for data on its way to the image, all sessions together "
          "(vandelor --write-memory MIB)");
  // With no target secret, CHAP counts as off whatever the initiator secret holds; ChapText
  // follows the same rule.
  if (host.target_secret.empty()) {
    Add(banner, kEvents,
        "CHAP is off: any host that gives the allowed initiator name may log in (set "
        "target_pwd in config.xml to require CHAP)");
  } else if (host.initiator_secret.empty()) {
    Add(banner, kEvents, "CHAP is on, one-way: the initiator must prove it knows target_pwd");
  } else {
    Add(banner, kEvents,
        "CHAP is on, mutual: the initiator must prove it knows target_pwd, and the target "
        "proves it knows initiator_pwd when the initiator asks");
  }
  Add(banner, kEvents, "press Ctrl+C to stop");
  return banner;
}

std::string ChapText(const HostSettings& host) {
  if (host.target_secret.empty()) return "CHAP off";
  return host.initiator_secret.empty() ? "CHAP one-way" : "CHAP mutual";
}

std::vector<BannerLine> ListsBanner(const TargetSettings& settings,
                                    const std::set<std::string>& write_protected) {
  std::vector<BannerLine> banner;
  // Two targets on the same address and port share one "listening on" line.
  std::set<std::pair<std::string, std::uint16_t>> addresses;
  for (const PortalTarget& t : settings.targets) {
    if (addresses.insert({t.ip, t.port}).second) {
      Add(banner, kErrorsOnly, "vandelor listening on " + HostPortText(t.ip, t.port));
    }
  }
  for (const PortalTarget& t : settings.targets) {
    Add(banner, kEvents,
        "portal group " + std::to_string(t.portal_group) + ", target " + t.name + " on " +
            HostPortText(t.ip, t.port));
    for (const HostSettings& h : t.hosts) {
      std::string ids;
      // LUN ids are joined with ", ", as in "LUN 0, 1, 2".
      for (const LunSettings& l : h.luns) ids += (ids.empty() ? "" : ", ") + std::to_string(l.id);
      Add(banner, kEvents, "  host " + h.initiator_name + ": LUN " + ids + "; " + ChapText(h));
    }
  }
  // One image and size line per unit. Write protection is looked up by image path, the same key
  // the caller fills `write_protected` with.
  for (const UnitSettings& u : UnitsOf(settings)) {
    AddPath(banner, kEvents, "image:", u.image_path);
    Add(banner, kEvents,
        "  size: " + CapacityText(u.capacity_sectors) +
            (write_protected.contains(u.image_path) ? ", write-protected" : ""));
  }
  AddPath(banner, kEvents, "state folder:", settings.state_dir);
  Add(banner, kEvents,
      "write memory: " + std::to_string(settings.write_memory / kMiB) +
          " MiB, all sessions together (vandelor --write-memory MIB)");
  Add(banner, kEvents,
      "each host logs in with its own name and secrets; kill -HUP reads config.xml "
      "again");
  Add(banner, kEvents, "press Ctrl+C to stop");
  return banner;
}

}  // namespace

std::vector<BannerLine> StartBanner(const TargetSettings& settings,
                                    const std::set<std::string>& write_protected,
                                    const std::string& disk_io) {
  // The single layout needs exactly one target holding exactly one host holding exactly one LUN.
  const bool single = settings.targets.size() == 1 && settings.targets.front().hosts.size() == 1 &&
                      settings.targets.front().hosts.front().luns.size() == 1;
  std::vector<BannerLine> banner =
      single ? SingleBanner(settings,
                            write_protected.contains(
                                settings.targets.front().hosts.front().luns.front().image_path))
             : ListsBanner(settings, write_protected);
  if (!disk_io.empty()) {
    // Before the closing line, which stays last.
    std::vector<BannerLine> io;
    Add(io, kEvents, "disk I/O: " + disk_io);
    // Both layouts end with the one-line "press Ctrl+C to stop", so end() - 1 places the I/O lines
    // just before it.
    banner.insert(banner.end() - 1, io.begin(), io.end());
  }
  return banner;
}

}  // namespace vandelor::iscsi
