/*
 * Builds the configuration to serve in two steps: PlanChange works one out from the settings
 * against the one in force, opening new units and growing kept ones, and ApplyChange puts it in
 * the registry and acts on running sessions. Units are matched across readings by UnitKeyOf, so
 * the same Lun object keeps serving a kept image. A host keeps its LunMap and HostSessions only
 * when its target stays at the same portal and its secrets are unchanged; its LUN list is then
 * replaced in place. HostSessions holds each host's sessions so the hosts dropped or changed end
 * theirs together.
 */
#include "iscsi/targets.h"

#include <algorithm>
#include <stdexcept>

#include "iscsi/pdu/text_codec.h"
#include "iscsi/scsi/block_image.h"

namespace vandelor::iscsi {

// Checked under the lock EndAll takes: a member arriving after EndAll is refused rather than left
// running with nobody to drop it.
bool HostSessions::Join(SessionMember* member) {
  const std::lock_guard lock(mutex_);
  if (ended_) return false;
  members_.insert(member);
  return true;
}

void HostSessions::Leave(SessionMember* member) {
  const std::lock_guard lock(mutex_);
  members_.erase(member);
}

void HostSessions::EndAll() {
  // Under the lock: a member leaves only through Leave, so none is gone while it is dropped.
  const std::lock_guard lock(mutex_);
  // Members stay listed; each is removed only when it calls Leave itself.
  ended_ = true;
  for (SessionMember* member : members_) member->Drop();
}

const ServedTarget* Served::FindTarget(const std::string& target) const {
  for (const ServedTarget& t : targets) {
    if (SameName(t.name, target)) return &t;
  }
  return nullptr;
}

const ServedHost* Served::Find(const std::string& target, const std::string& initiator) const {
  const ServedTarget* t = FindTarget(target);
  if (t == nullptr) return nullptr;
  for (const ServedHost& h : t->hosts) {
    if (SameName(h.settings.initiator_name, initiator)) return &h;
  }
  return nullptr;
}

// One entry for each host of every target at exactly this ip and port; several targets may share
// one address.
std::vector<AllowedHost> Served::AccessAt(const ListenAddress& address) const {
  std::vector<AllowedHost> access;
  for (const ServedTarget& t : targets) {
    if (ListenAddress{t.ip, t.port} != address) continue;
    for (const ServedHost& h : t.hosts) {
      access.push_back({t.name, t.portal_group, h.settings.initiator_name, h.settings.target_secret,
                        h.settings.initiator_secret});
    }
  }
  return access;
}

// The set folds targets that share an address into one listening address.
std::set<ListenAddress> Served::Addresses() const {
  std::set<ListenAddress> addresses;
  for (const ServedTarget& t : targets) addresses.insert({t.ip, t.port});
  return addresses;
}

// A copy of the pointer, taken under the lock: the caller keeps that configuration alive even
// after Set replaces it.
std::shared_ptr<const Served> TargetRegistry::Current() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

void TargetRegistry::Set(std::shared_ptr<const Served> served) {
  const std::lock_guard lock(mutex_);
  current_ = std::move(served);
}

std::shared_ptr<Served> ServeOneLun(const std::string& target, const ListenAddress& address,
                                    const std::string& initiator, std::shared_ptr<Lun> lun) {
  auto served = std::make_shared<Served>();
  ServedTarget& t = served->targets.emplace_back();
  t.name = target;
  t.ip = address.ip;
  t.port = address.port;
  ServedHost& h = t.hosts.emplace_back();
  h.settings.initiator_name = initiator;
  // LUN 0 served from `lun`, with first id 0, in the same order as EntriesOf fills an entry:
  // number, unit, first id.
  h.luns = std::make_shared<LunMap>(std::vector<LunMap::Entry>{{0, lun, 0}});
  h.sessions = std::make_shared<HostSessions>();
  // Keyed "unit" with default settings (empty path, capacity 0), not by UnitKeyOf of any image.
  served->units["unit"] = {UnitSettings{}, std::move(lun)};
  return served;
}

namespace {

bool SameSecrets(const HostSettings& a, const HostSettings& b) {
  return a.target_secret == b.target_secret && a.initiator_secret == b.initiator_secret;
}

// The target's name is not compared: callers have already matched targets by name.
bool SamePortal(const ServedTarget& a, const ServedTarget& b) {
  return a.ip == b.ip && a.port == b.port && a.portal_group == b.portal_group;
}

// Joins with commas: {0, 2} gives "0,2".
std::string IdsText(const std::vector<std::uint64_t>& ids) {
  std::string text;
  for (const std::uint64_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// The units of the new settings: kept ones carried over, new ones opened. Grows kept units
// whose capacity grew once every new one is open.
std::map<std::string, ServedUnit> TakeUnits(const Served& current, const TargetSettings& settings,
                                            const OpenUnit& open, std::vector<std::string>& said) {
  std::map<std::string, ServedUnit> units;
  std::vector<std::pair<ServedUnit*, std::uint64_t>> grown;
  for (const UnitSettings& u : UnitsOf(settings)) {
    const std::string key = UnitKeyOf(u.image_path);
    const auto kept = current.units.find(key);
    if (kept == current.units.end()) {
      // A unit that cannot open throws out of here, before the new configuration exists for
      // anyone.
      units[key] = {u, open(u)};
      // Nothing is said on the first reading, when no unit is served yet.
      if (!current.units.empty()) said.push_back("image " + u.image_path + " added");
      continue;
    }
    // A copy holding the same Lun, so its sessions go on; growth below changes this copy's
    // settings, not those in force.
    ServedUnit& unit = units[key] = kept->second;
    // A Ceph image served at its own size, now or from here on, keeps what it is served at:
    // its growth reaches the disk through the image's watch, not through config.xml.
    if (u.capacity_sectors == 0 || unit.settings.capacity_sectors == 0) continue;
    // A disk served at 2048 sectors and now given 1024 is refused rather than cut short.
    if (u.capacity_sectors < unit.settings.capacity_sectors) {
      throw std::runtime_error(
          "lun path \"" + u.image_path + "\": capacity " + std::to_string(u.capacity_sectors) +
          " sectors is smaller than the " + std::to_string(unit.settings.capacity_sectors) +
          " served: a disk in use may grow, never shrink");
    }
    if (u.capacity_sectors > unit.settings.capacity_sectors)
      grown.emplace_back(&unit, u.capacity_sectors);
  }
  // Grown only after every new unit has opened, so a unit failing to open leaves kept units at
  // their size.
  for (auto& [unit, sectors] : grown) {
    if (const std::string why = unit->unit->Grow(sectors); !why.empty()) {
      throw std::runtime_error("lun path \"" + unit->settings.image_path + "\": " + why);
    }
    unit->settings.capacity_sectors = sectors;
    said.push_back("image " + unit->settings.image_path + " grown to " + std::to_string(sectors) +
                   " sectors");
  }
  return units;
}

std::vector<LunMap::Entry> EntriesOf(const HostSettings& host,
                                     const std::map<std::string, ServedUnit>& units) {
  std::vector<LunMap::Entry> entries;
  for (const LunSettings& l : host.luns) {
    // TakeUnits made a unit for every image of these same settings by the same key, so at() finds
    // it.
    const ServedUnit& unit = units.at(UnitKeyOf(l.image_path));
    entries.push_back({l.id, unit.unit, unit.settings.first_id});
  }
  return entries;
}

// Relative target port 0 is reserved in SCSI, and a shared image's ports take their numbers
// from the portal tags: checked before any unit opens, so nothing reaches the cluster.
void RefuseSharedImageOnPortalZero(const TargetSettings& settings) {
  // Runs first in PlanChange, before TakeUnits opens anything.
  for (const PortalTarget& ts : settings.targets) {
    if (ts.portal_group != 0) continue;
    for (const HostSettings& hs : ts.hosts) {
      for (const LunSettings& l : hs.luns) {
        if (!scsi::IsRbdPath(l.image_path)) continue;
        throw std::runtime_error("target " + ts.name + ": portal 0 cannot serve the shared image " +
                                 l.image_path + "; give each gateway its own portal from 1");
      }
    }
  }
}

// Tells each unit the targets it is served through, once per target whoever sees it there. A
// unit no longer served hears it is served nowhere: the other gateways of a shared image stop
// naming this one's ports for it.
void TellPorts(const Served& before, const Served& served) {
  std::map<Lun*, std::vector<scsi::GatewayPort>> ports;
  // Every unit of both configurations starts with an empty list, so one no longer served is told
  // it is served nowhere.
  for (const auto& [key, unit] : before.units) ports[unit.unit.get()];
  for (const auto& [key, unit] : served.units) ports[unit.unit.get()];
  for (const ServedTarget& t : served.targets) {
    const scsi::GatewayPort port{t.portal_group, t.name, t.ip, t.port};
    for (const ServedHost& h : t.hosts) {
      for (const LunSettings& l : h.settings.luns) {
        const auto unit = served.units.find(UnitKeyOf(l.image_path));
        if (unit == served.units.end()) continue;
        auto& list = ports[unit->second.unit.get()];
        // Several hosts of one target seeing the same unit add that target's port only once.
        if (std::find(list.begin(), list.end(), port) == list.end()) list.push_back(port);
      }
    }
  }
  // Each unit is told exactly once; both configurations are still held by the caller, so the raw
  // pointers stay valid.
  for (auto& [unit, list] : ports) unit->ServedThrough(std::move(list));
}

}  // namespace

ServedChange PlanChange(const Served& current, const TargetSettings& settings,
                        const OpenUnit& open) {
  RefuseSharedImageOnPortalZero(settings);
  ServedChange change;
  change.next = std::make_shared<Served>();
  Served& next = *change.next;
  next.units = TakeUnits(current, settings, open, change.said);
  // With no target served yet, additions are not reported.
  const bool first = current.targets.empty();

  std::set<const ServedHost*> carried;
  for (const PortalTarget& ts : settings.targets) {
    ServedTarget& t = next.targets.emplace_back();
    t.name = ts.name;
    t.ip = ts.ip;
    t.port = ts.port;
    t.portal_group = ts.portal_group;
    const ServedTarget* before = current.FindTarget(ts.name);
    if (!first && before == nullptr) change.said.push_back("target " + ts.name + " added");
    for (const HostSettings& hs : ts.hosts) {
      ServedHost& h = t.hosts.emplace_back();
      h.settings = hs;
      std::vector<LunMap::Entry> entries = EntriesOf(hs, next.units);
      // A host is found in the old configuration only when its target existed by name at the same
      // ip, port and portal group.
      const ServedHost* old = before != nullptr && SamePortal(*before, t)
                                  ? current.Find(ts.name, hs.initiator_name)
                                  : nullptr;
      // Carried over: the same LunMap and HostSessions, so sessions go on; the new entries wait in
      // `remapped` because this configuration is not in force yet.
      if (old != nullptr && SameSecrets(old->settings, hs)) {
        carried.insert(old);
        h.luns = old->luns;
        h.sessions = old->sessions;
        std::set<std::uint64_t> ids;
        for (const LunSettings& l : hs.luns) ids.insert(l.id);
        // Reported only when the LUN numbers differ from the new ones in ascending order, e.g.
        // "now sees LUN 0,2".
        if (old->luns->Ids() != std::vector<std::uint64_t>(ids.begin(), ids.end())) {
          change.said.push_back("host " + hs.initiator_name + " of target " + ts.name +
                                " now sees LUN " + IdsText({ids.begin(), ids.end()}));
        }
        change.remapped.emplace_back(h.luns, std::move(entries));
        continue;
      }
      // A fresh map and session set: a host with new secrets or a new portal starts with no
      // sessions.
      h.luns = std::make_shared<LunMap>(std::move(entries));
      h.sessions = std::make_shared<HostSessions>();
      // Hosts of a new target are covered by "target added"; a host replaced for new secrets or
      // portal is reported in the loop below.
      if (!first && before != nullptr && old == nullptr) {
        change.said.push_back("host " + hs.initiator_name + " of target " + ts.name + " added");
      }
    }
  }
  // Every host not carried over is gone, or has new secrets or a new portal: its sessions end.
  for (const ServedTarget& t : current.targets) {
    const ServedTarget* now = next.FindTarget(t.name);
    if (now == nullptr) change.said.push_back("target " + t.name + " removed");
    for (const ServedHost& h : t.hosts) {
      if (carried.contains(&h)) continue;
      // Every host not carried over has its sessions ended, those of a removed target included,
      // whose removal is reported once above.
      change.ended.push_back(h.sessions);
      if (now == nullptr) continue;
      // Still configured yet not carried over means its portal or its secrets changed; SamePortal
      // tells which.
      const bool stays = next.Find(t.name, h.settings.initiator_name) != nullptr;
      change.said.push_back("host " + h.settings.initiator_name + " of target " + t.name +
                            (!stays                ? " removed"
                             : SamePortal(t, *now) ? ": secrets changed, its sessions ended"
                                                   : ": portal changed, its sessions ended"));
    }
  }
  return change;
}

void ApplyChange(ServedChange& change, TargetRegistry& registry) {
  // Held so the old configuration's units stay alive while TellPorts tells dropped units they are
  // served nowhere.
  const std::shared_ptr<const Served> before = registry.Current();
  registry.Set(change.next);
  TellPorts(*before, *change.next);
  for (auto& [luns, entries] : change.remapped) luns->Replace(std::move(entries));
  // Last, after the registry points at the new configuration; a session that tries to join an
  // ended set afterwards is refused by Join.
  for (const auto& sessions : change.ended) sessions->EndAll();
}

}  // namespace vandelor::iscsi
