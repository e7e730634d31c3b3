// What the target serves: its targets, the hosts each lets in and the LUNs each host sees,
// built from the settings and replaced whole when config.xml is read again. Connections take
// the one in force when they log in; logical units and hosts that a new reading keeps are
// carried over, so their sessions go on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "iscsi/scsi/lun_map.h"
#include "iscsi/session/login.h"
#include "iscsi/session/session_table.h"
#include "iscsi/settings.h"

namespace vandelor::iscsi {

// The sessions of one host in one target, ended together when the host is taken out or its
// secrets change.
class HostSessions {
 public:
  // False when the host is gone already: the session must not begin.
  bool Join(SessionMember* member);
  void Leave(SessionMember* member);
  void EndAll();

 private:
  std::mutex mutex_;
  std::set<SessionMember*> members_;
  bool ended_ = false;
};

struct ServedHost {
  HostSettings settings;
  std::shared_ptr<LunMap> luns;
  std::shared_ptr<HostSessions> sessions;
};

struct ServedTarget {
  std::string name;
  std::string ip;
  std::uint16_t port = 3260;
  std::uint16_t portal_group = 1;
  std::vector<ServedHost> hosts;
};

struct ServedUnit {
  UnitSettings settings;
  std::shared_ptr<Lun> unit;
};

// An address the target listens on.
struct ListenAddress {
  std::string ip;
  std::uint16_t port = 0;
  auto operator<=>(const ListenAddress&) const = default;
};

struct Served {
  std::vector<ServedTarget> targets;
  std::map<std::string, ServedUnit> units;  // by UnitKeyOf

  // The host `initiator` of target `target` (names compared as iSCSI compares them).
  const ServedHost* Find(const std::string& target, const std::string& initiator) const;
  const ServedTarget* FindTarget(const std::string& target) const;
  // Who may log in to which target at `address`.
  std::vector<AllowedHost> AccessAt(const ListenAddress& address) const;
  std::set<ListenAddress> Addresses() const;
};

// The configuration in force, taken by connections from any thread.
class TargetRegistry {
 public:
  std::shared_ptr<const Served> Current() const;
  void Set(std::shared_ptr<const Served> served);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Served> current_ = std::make_shared<Served>();
};

// What serves one LUN (numbered 0) of one target to one initiator at `address`, the way a
// one-of-each config.xml does; for embedding the target (tests, tools).
std::shared_ptr<Served> ServeOneLun(const std::string& target, const ListenAddress& address,
                                    const std::string& initiator, std::shared_ptr<Lun> lun);

// Opens the logical unit of an image; throws std::runtime_error naming what is wrong.
using OpenUnit = std::function<std::shared_ptr<Lun>(const UnitSettings&)>;

// A new configuration, worked out against the one in force and not yet in force.
struct ServedChange {
  std::shared_ptr<Served> next;
  // What taking it in does to running sessions.
  std::vector<std::shared_ptr<HostSessions>> ended;
  std::vector<std::pair<std::shared_ptr<LunMap>, std::vector<LunMap::Entry>>> remapped;
  // What changed, for the console; empty when nothing did.
  std::vector<std::string> said;
};

// Opens the units the settings add (and grows those whose capacity grew); throws
// std::runtime_error (a unit that cannot be opened, a capacity that shrank) before anything
// in force has changed.
ServedChange PlanChange(const Served& current, const TargetSettings& settings,
                        const OpenUnit& open);
// Puts the change in force: the registry first, then each unit, served still or no longer, hears
// the targets it is served through (a shared image's waits for its cluster there), then the LUN
// lists of kept hosts,
// then the end of the sessions of hosts gone.
void ApplyChange(ServedChange& change, TargetRegistry& registry);

}  // namespace vandelor::iscsi
