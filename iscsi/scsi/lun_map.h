// The LUNs one host sees in one target: routes each command by its LUN number to the logical
// unit listed there, and answers for the numbers that are not (REPORT LUNS lists exactly the
// host's LUNs). One logical unit may stand in several maps, under other numbers too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi {

// Routing is asynchronous: the task goes on to its unit, which completes it; the map hears the
// end only to give the request its LUN number back (the unit stays in task.route).
class LunMap final : public Lun, private TaskCompletion {
 public:
  struct Entry {
    std::uint64_t id = 0;       // the number the host addresses
    std::shared_ptr<Lun> unit;  // the logical unit
    std::uint64_t unit_id = 0;  // the number the unit itself answers to
    bool operator==(const Entry& other) const {
      return id == other.id && unit == other.unit && unit_id == other.unit_id;
    }
  };
  // At least one entry, no two with one id.
  explicit LunMap(std::vector<Entry> entries);

  void Execute(ScsiTask& task) override;
  // A target reset: every LUN of the map.
  void Reset(NexusId from) override;
  // A LUN reset: that LUN alone.
  void ResetLun(std::uint64_t lun, NexusId from);
  bool Has(std::uint64_t lun) const;
  std::vector<std::uint64_t> Ids() const;
  void NexusLoggedIn(NexusId nexus, std::string_view initiator_port) override;
  void NexusLoggedOut(NexusId nexus) override;
  // Those of every unit in the map.
  std::vector<scsi::GatewayPortState> GatewayPorts() const override;

  // Takes a new list of LUNs for the sessions logged in: they join the units added and leave
  // the ones gone, and hear REPORTED LUNS DATA HAS CHANGED when the list is not the same.
  // Returns whether it changed.
  bool Replace(std::vector<Entry> entries);

 private:
  using Table = std::map<std::uint64_t, Entry>;
  static std::shared_ptr<const Table> MakeTable(std::vector<Entry> entries);
  void TaskDone(ScsiTask& task) override;
  ScsiResponse ReportLuns(const ScsiRequest& request, const Table& table,
                          std::vector<std::uint8_t>& data_in) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Table> table_;
  std::map<NexusId, std::string> nexuses_;  // logged in, with their initiator ports
  std::set<NexusId> luns_changed_;          // yet to hear that the LUN list changed
};

}  // namespace vandelor::iscsi
