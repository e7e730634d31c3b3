#include "iscsi/banner.h"

#include <cstdio>

#include "iscsi/console.h"
#include "iscsi/pdu/codec.h"

namespace vandelor::iscsi {

namespace {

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

std::vector<std::string> WrapWords(const std::string& text, std::size_t columns) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > columns) {
      lines.push_back(std::move(line));
      line = kIndent;
    }
    if (line.empty() || line == kIndent) {
      line += word;
    } else {
      line += ' ' + word;
    }
  }
  if (!line.empty() && line != kIndent) lines.push_back(std::move(line));
  return lines;
}

std::vector<BannerLine> StartBanner(const TargetSettings& settings, bool write_protected) {
  std::vector<BannerLine> banner;
  const auto add = [&banner](int level, const std::string& text) {
    for (std::string& line : WrapWords(text, kBannerColumns))
      banner.push_back({level, std::move(line)});
  };
  // A path is shown exactly as it is, spaces and all: after its label where it fits, else on
  // a line of its own.
  const auto add_path = [&banner](int level, const std::string& label, const std::string& path) {
    if (label.size() + 1 + path.size() <= kBannerColumns) {
      banner.push_back({level, label + " " + path});
    } else {
      banner.push_back({level, label});
      banner.push_back({level, kIndent + path});
    }
  };
  // Even the quietest level says that the target runs and where.
  add(kErrorsOnly, "vandelor listening on " + HostPortText(settings.ip, settings.port));
  add(kEvents, "portal group " + std::to_string(settings.portal_group) + ", target " +
                   settings.target_name + ", LUN " + std::to_string(settings.lun));
  add_path(kEvents, "image:", settings.image_path);
  add(kEvents, "size: " + std::to_string(settings.capacity_sectors) + " sectors of 512 bytes (" +
                   SizeText(settings.capacity_sectors) + ")");
  if (write_protected) {
    add(kEvents,
        "the image cannot be written (a read-only file or device): the disk is served "
        "write-protected, and writes fail");
  }
  add(kEvents, "allowed initiator: " + settings.initiator_name);
  add_path(kEvents, "state folder:", settings.state_dir);
  add(kEvents, "(reservations kept with APTPL, the sanitize mark; vandelor --state-dir DIR)");
  add(kEvents, "write memory: " + std::to_string(settings.write_memory / kMiB) +
                   " MiB for data on its way to the image, all sessions together "
                   "(vandelor --write-memory MIB)");
  if (settings.target_secret.empty()) {
    add(kEvents,
        "CHAP is off: any host that gives the allowed initiator name may log in (set "
        "target_pwd in config.xml to require CHAP)");
  } else if (settings.initiator_secret.empty()) {
    add(kEvents, "CHAP is on, one-way: the initiator must prove it knows target_pwd");
  } else {
    add(kEvents,
        "CHAP is on, mutual: the initiator must prove it knows target_pwd, and the target "
        "proves it knows initiator_pwd when the initiator asks");
  }
  add(kEvents, "press Ctrl+C to stop");
  return banner;
}

}  // namespace vandelor::iscsi
