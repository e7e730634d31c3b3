// When a command in flight may start, by SAM's task attributes and by what it touches: commands
// of one LUN run side by side unless their order could show in the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vandelor::iscsi {

enum class TaskAttribute : std::uint8_t {
  kUntagged = 0,
  kSimple = 1,
  kOrdered = 2,
  kHeadOfQueue = 3,
  kAca = 4,
};

// What ordering needs to know of a command (iscsi/scsi gives most of it from the CDB).
struct TaskTraits {
  std::uint32_t itt = 0;
  std::uint64_t lun = 0;
  TaskAttribute attribute = TaskAttribute::kSimple;
  bool exclusive = false;  // needs the disk to itself: waits for all earlier, holds back all later
  bool writes = false;     // changes the blocks in [lba, lba+blocks)
  bool has_range = false;  // touches only [lba, lba+blocks); false: unknown/whole medium
  std::uint64_t lba = 0;
  std::uint64_t blocks = 0;
};

class TaskOrder {
 public:
  // A new task, in arrival (CmdSN) order; true when it may start now, false when it waits.
  // Its itt is not known yet.
  bool Arrive(const TaskTraits& task);
  // A started task ended. Appends to `ready`, in the order they should start, the tasks that
  // may start now.
  void Finish(std::uint32_t itt, std::vector<std::uint32_t>& ready);
  // A task leaves without running (aborted while waiting) or after (aborted in flight: same as
  // Finish). Appends what may start now. Returns false when the itt is unknown.
  bool Remove(std::uint32_t itt, std::vector<std::uint32_t>& ready);
  bool Started(std::uint32_t itt) const;  // known and started
  std::size_t size() const;               // known tasks, waiting or started

 private:
  struct Entry {
    TaskTraits traits;
    bool started = false;
  };
  std::vector<Entry>::iterator Find(std::uint32_t itt);
  // Counts a task just placed in tasks_.
  void Add(std::vector<Entry>::iterator it);
  // Whether the task at index may start, given every task before it.
  bool MayStart(std::size_t index) const;
  // Starts the waiting tasks of the LUN that may start now, in queue order.
  void Release(std::uint64_t lun, std::vector<std::uint32_t>& ready);

  // Every known task in queue order: arrival order, but HEAD OF QUEUE tasks ahead of the
  // waiting tasks of their LUN. The vector keeps its capacity, so steady state allocates
  // nothing.
  std::vector<Entry> tasks_;
  // Known tasks that hold back later ones, that write, and that wait: with none holding back
  // and none writing, a read starts without a look at the others.
  std::size_t holding_back_ = 0;
  std::size_t writers_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace vandelor::iscsi
