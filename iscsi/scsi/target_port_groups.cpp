// Asymmetric logical unit access for an image that gateways on several hosts serve. Every
// gateway's target port is a target port group of its own, and both are numbered by the
// target's portal tag, which the settings keep apart from one gateway to the next. Only the
// gateway that holds the image's lock writes it at once: its group is active/optimized, the
// others active/non-optimized (a write there has to move the lock first). The states change
// implicitly, as the lock moves, never through SET TARGET PORT GROUPS.
#include <charconv>
#include <string_view>

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

namespace access_state {
constexpr std::uint8_t kActiveOptimized = 0x0;
constexpr std::uint8_t kActiveNonOptimized = 0x1;
}  // namespace access_state

constexpr std::uint8_t kSupportsAoAndAn = 0x03;  // AO_SUP and AN_SUP
constexpr std::uint8_t kStatusImplicitChange = 0x02;
// How long a multipath initiator should wait for a move of the lock before it gives up on it.
constexpr std::uint8_t kImplicitTransitionSeconds = 10;
constexpr std::uint8_t kProtocolIscsi = 0x5;

// The portal tag of the target a nexus came in through: its initiator port reads
// "<initiator>,i,0x<ISID>|<target>,t,0x<tag>".
std::optional<std::uint16_t> PortalTagOf(std::string_view initiator_port) {
  constexpr std::string_view kMark = ",t,0x";
  const std::size_t at = initiator_port.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view hex = initiator_port.substr(at + kMark.size());
  std::uint16_t tag = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), tag, 16);
  if (error != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
  return tag;
}

void AppendDesignator(Bytes& d, std::uint8_t type, std::uint16_t value) {
  const std::size_t at = d.size();
  d.resize(at + 8, 0);
  d[at] = static_cast<std::uint8_t>(kProtocolIscsi << 4 | 0x1);  // binary
  d[at + 1] = static_cast<std::uint8_t>(0x80 | 0x10 | type);     // PIV, target port
  d[at + 3] = 4;
  Put16(&d[at + 6], value);
}

}  // namespace

void Disk::ServedThrough(std::vector<GatewayPort> ports) {
  {
    const std::lock_guard lock(ports_mutex_);
    own_ports_ = ports;
  }
  if (gateways_ == nullptr) return;
  // The other gateways go on without this one's ports; REPORT TARGET PORT GROUPS names them
  // from what this process knows meanwhile.
  if (const std::string why = gateways_->Announce(ports); !why.empty()) {
    Report("image " + image_->Identity() +
           ": the other gateways cannot learn of this one's ports: " + why);
  }
}

std::vector<GatewayPortState> Disk::GatewayPorts() const {
  if (gateways_ == nullptr) return {};
  return gateways_->Ports();
}

void Disk::WatchGateways() {
  if (gateways_ == nullptr) return;
  {
    const std::lock_guard lock(ports_mutex_);
    for (const GatewayPortState& p : gateways_->Ports()) {
      writers_[p.port.portal_group] |= p.writer;
    }
  }
  gateways_->WatchPorts([this] { GatewaysChanged(); });
}

// The lock moved, a gateway came or went, or this one was fenced: a group whose state is not
// what it was tells every nexus, so multipath initiators look at the groups again.
void Disk::GatewaysChanged() {
  std::map<std::uint16_t, bool> now;
  Writes writes = Writes::kUnknown;
  for (const GatewayPortState& p : gateways_->Ports()) {
    now[p.port.portal_group] |= p.writer;
    if (p.writer) writes = p.here ? Writes::kHere : Writes::kElsewhere;
  }
  if (gateways_->Fenced()) writes = Writes::kFenced;
  bool changed = false;
  bool tell = false;
  {
    const std::lock_guard lock(ports_mutex_);
    const auto writes_in = [](const std::map<std::uint16_t, bool>& states, std::uint16_t tag) {
      const auto found = states.find(tag);
      return found != states.end() && found->second;
    };
    for (const auto* states : {&now, &writers_}) {
      for (const auto& [tag, writer] : *states) {
        if (writes_in(now, tag) == writes_in(writers_, tag)) continue;
        changed_groups_.insert(tag);
        changed = true;
      }
    }
    writers_ = std::move(now);
    // No writer known is the moment of a hand-over, over as the taker tells of it.
    tell = writes != Writes::kUnknown && writes != writes_;
    if (tell) writes_ = writes;
  }
  if (changed) nexuses_.RaiseForAll(asc::kAsymmetricAccessStateChanged);
  if (!tell) return;
  // Where the writes go is what an operator looks for when a host's paths change.
  const std::string image = "image " + image_->Identity();
  switch (writes) {
    case Writes::kHere:
      return Report(image + ": this gateway writes it now");
    case Writes::kElsewhere:
      return Report(image + ": another gateway writes it now");
    case Writes::kFenced:
      return Report(image + ": the Ceph cluster fenced this gateway off; it serves the image " +
                    "no more until it is started again");
    case Writes::kUnknown:
      return;
  }
}

void Disk::NoteNexusPort(NexusId nexus, std::string_view initiator_port) {
  if (gateways_ == nullptr) return;
  const auto tag = PortalTagOf(initiator_port);
  const std::lock_guard lock(ports_mutex_);
  if (tag) {
    nexus_tags_[nexus] = *tag;
  } else {
    nexus_tags_.erase(nexus);
  }
}

// One group per tag. Without the cluster's list (the announcement failed) this process still
// names its own ports, none of them writing for all it knows.
std::vector<GatewayPortState> Disk::PortGroups() const {
  std::vector<GatewayPortState> groups;
  std::vector<GatewayPortState> ports = gateways_->Ports();
  if (ports.empty()) {
    const std::lock_guard lock(ports_mutex_);
    for (const GatewayPort& p : own_ports_) ports.push_back({p, false, true});
  }
  for (GatewayPortState& p : ports) {
    const auto same = std::find_if(groups.begin(), groups.end(), [&](const GatewayPortState& g) {
      return g.port.portal_group == p.port.portal_group;
    });
    if (same == groups.end()) {
      groups.push_back(std::move(p));
    } else {
      same->writer |= p.writer;
    }
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.port.portal_group < b.port.portal_group; });
  return groups;
}

// The relative target port and the target port group of the port the nexus came in through,
// after the unit's own designators in the Device Identification page.
void Disk::AppendPortDesignators(NexusId nexus, Bytes& d) const {
  std::uint16_t tag = 0;
  {
    const std::lock_guard lock(ports_mutex_);
    const auto found = nexus_tags_.find(nexus);
    if (found == nexus_tags_.end()) return;
    tag = found->second;
  }
  AppendDesignator(d, 0x4, tag);
  AppendDesignator(d, 0x5, tag);
  Put16(&d[2], static_cast<std::uint32_t>(d.size() - 4));
}

void Disk::ReportTargetPortGroups(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const std::uint8_t format = q.cdb[1] >> 5;
  if (format > 1) {
    SetInvalidField(r, 1, 7);
    return;
  }
  const bool extended = format == 1;
  d.assign(extended ? 8 : 4, 0);
  if (extended) {
    d[4] = 0x10;  // format type 001b
    d[5] = kImplicitTransitionSeconds;
  }
  std::set<std::uint16_t> changed;
  {
    const std::lock_guard lock(ports_mutex_);
    changed = changed_groups_;
  }
  for (const GatewayPortState& g : PortGroups()) {
    const std::uint16_t tag = g.port.portal_group;
    const std::size_t at = d.size();
    d.resize(at + 12, 0);
    d[at] = g.writer ? access_state::kActiveOptimized : access_state::kActiveNonOptimized;
    d[at + 1] = kSupportsAoAndAn;
    Put16(&d[at + 2], tag);
    d[at + 5] = changed.contains(tag) ? kStatusImplicitChange : 0;
    d[at + 7] = 1;  // one port per group, numbered as the group
    Put16(&d[at + 10], tag);
  }
  Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
  FinishDataIn(r, d, Get32(q.cdb, 6));
}

}  // namespace vandelor::iscsi::scsi
