#include "iscsi/scsi/lun_map.h"

#include <stdexcept>

#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi {

using scsi::SetCheckCondition;

LunMap::LunMap(std::vector<Entry> entries) : table_(MakeTable(std::move(entries))) {}

std::shared_ptr<const LunMap::Table> LunMap::MakeTable(std::vector<Entry> entries) {
  if (entries.empty()) throw std::invalid_argument("a LUN map needs at least one LUN");
  auto table = std::make_shared<Table>();
  for (Entry& e : entries) {
    if (!table->emplace(e.id, std::move(e)).second) {
      throw std::invalid_argument("LUN " + std::to_string(e.id) + " is given twice");
    }
  }
  return table;
}

void LunMap::Execute(ScsiTask& task) {
  const ScsiRequest& q = task.request;
  std::shared_ptr<const Table> table;
  bool luns_changed = false;
  const std::uint8_t opcode = q.cdb.empty() ? 0xFF : q.cdb[0];
  {
    const std::lock_guard lock(mutex_);
    table = table_;
    if (!luns_changed_.empty() && luns_changed_.contains(q.nexus)) {
      // REPORT LUNS is how an initiator learns the new list; that clears the news.
      if (opcode == scsi::op::kReportLuns) {
        luns_changed_.erase(q.nexus);
      } else if (opcode != scsi::op::kInquiry && opcode != scsi::op::kRequestSense &&
                 table->contains(q.lun)) {
        luns_changed_.erase(q.nexus);
        luns_changed = true;
      }
    }
  }
  if (luns_changed) {
    task.data_in.clear();
    SetCheckCondition(task.response, scsi::sense_key::kUnitAttention,
                      scsi::asc::kReportedLunsDataChanged);
    task.Complete();
    return;
  }
  if (!q.cdb.empty() && opcode == scsi::op::kReportLuns) {
    task.response = ReportLuns(q, *table, task.data_in);
    task.Complete();
    return;
  }
  // A LUN this host does not see: any unit answers as for a LUN it is not (INQUIRY with no
  // device there, REQUEST SENSE and everything else with LOGICAL UNIT NOT SUPPORTED).
  const auto it = table->find(q.lun);
  const Entry& entry = it != table->end() ? it->second : table->begin()->second;
  task.route.addressed = q.lun;
  task.route.unit = entry.unit;
  task.request.lun = it != table->end() ? entry.unit_id : entry.unit_id ^ 1;
  task.PushCompletion(this);
  entry.unit->Execute(task);
}

void LunMap::TaskDone(ScsiTask& task) {
  task.request.lun = task.route.addressed;
  task.Complete();
}

ScsiResponse LunMap::ReportLuns(const ScsiRequest& q, const Table& table,
                                std::vector<std::uint8_t>& d) const {
  ScsiResponse r;
  d.clear();
  const auto cdb = q.cdb;
  if (cdb.size() < 12) {
    scsi::SetInvalidField(r, 0);
    return r;
  }
  for (const std::size_t reserved : {1u, 3u, 4u, 5u, 10u}) {
    if (cdb[reserved] != 0) {
      scsi::SetInvalidField(r, static_cast<std::uint16_t>(reserved));
      return r;
    }
  }
  const std::uint8_t select = cdb[2];
  if (select > 0x02) {
    scsi::SetInvalidField(r, 2);
    return r;
  }
  const bool list_ours = select != 0x01;  // 01h asks for well-known LUNs only: there are none
  const std::size_t count = list_ours ? table.size() : 0;
  d.assign(8 + 8 * count, 0);
  scsi::Put32(&d[0], static_cast<std::uint32_t>(8 * count));
  std::size_t at = 8;
  for (const auto& [id, entry] : table) {
    if (!list_ours) break;
    if (id < 256) {
      d[at + 1] = static_cast<std::uint8_t>(id);  // peripheral device addressing, bus 0
    } else {
      d[at] = static_cast<std::uint8_t>(0x40 | (id >> 8));  // flat space addressing
      d[at + 1] = static_cast<std::uint8_t>(id);
    }
    at += 8;
  }
  const std::size_t allocation = scsi::Get32(cdb, 6);
  if (d.size() > allocation) d.resize(allocation);
  r.wanted_length = static_cast<std::uint32_t>(d.size());
  return r;
}

void LunMap::Reset(NexusId from) {
  std::shared_ptr<const Table> table;
  {
    const std::lock_guard lock(mutex_);
    table = table_;
  }
  std::set<Lun*> done;  // one unit under two numbers is reset once
  for (const auto& [id, entry] : *table) {
    if (done.insert(entry.unit.get()).second) entry.unit->Reset(from);
  }
}

void LunMap::ResetLun(std::uint64_t lun, NexusId from) {
  std::shared_ptr<const Table> table;
  {
    const std::lock_guard lock(mutex_);
    table = table_;
  }
  if (const auto it = table->find(lun); it != table->end()) it->second.unit->Reset(from);
}

bool LunMap::Has(std::uint64_t lun) const {
  const std::lock_guard lock(mutex_);
  return table_->contains(lun);
}

std::vector<std::uint64_t> LunMap::Ids() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : *table_) ids.push_back(id);
  return ids;
}

void LunMap::NexusLoggedIn(NexusId nexus, std::string_view initiator_port) {
  const std::lock_guard lock(mutex_);
  nexuses_[nexus] = std::string(initiator_port);
  luns_changed_.erase(nexus);
  std::set<Lun*> done;
  for (const auto& [id, entry] : *table_) {
    if (done.insert(entry.unit.get()).second) entry.unit->NexusLoggedIn(nexus, initiator_port);
  }
}

void LunMap::NexusLoggedOut(NexusId nexus) {
  const std::lock_guard lock(mutex_);
  nexuses_.erase(nexus);
  luns_changed_.erase(nexus);
  std::set<Lun*> done;
  for (const auto& [id, entry] : *table_) {
    if (done.insert(entry.unit.get()).second) entry.unit->NexusLoggedOut(nexus);
  }
}

std::vector<scsi::GatewayPortState> LunMap::GatewayPorts() const {
  std::shared_ptr<const Table> table;
  {
    const std::lock_guard lock(mutex_);
    table = table_;
  }
  std::vector<scsi::GatewayPortState> ports;
  std::set<Lun*> done;
  for (const auto& [id, entry] : *table) {
    if (!done.insert(entry.unit.get()).second) continue;
    for (scsi::GatewayPortState& p : entry.unit->GatewayPorts()) ports.push_back(std::move(p));
  }
  return ports;
}

bool LunMap::Replace(std::vector<Entry> entries) {
  std::shared_ptr<const Table> next = MakeTable(std::move(entries));
  const std::lock_guard lock(mutex_);
  if (*next == *table_) return false;
  std::set<Lun*> before;
  std::set<Lun*> after;
  for (const auto& [id, entry] : *table_) before.insert(entry.unit.get());
  for (const auto& [id, entry] : *next) after.insert(entry.unit.get());
  for (const auto& [nexus, port] : nexuses_) {
    for (Lun* unit : after) {
      if (!before.contains(unit)) unit->NexusLoggedIn(nexus, port);
    }
    for (Lun* unit : before) {
      if (!after.contains(unit)) unit->NexusLoggedOut(nexus);
    }
    luns_changed_.insert(nexus);
  }
  table_ = std::move(next);
  return true;
}

}  // namespace vandelor::iscsi
