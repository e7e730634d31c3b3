// Writes waiting for their data: where each byte of data-out goes, which R2Ts to send, and
// whether a Data-Out PDU is the one the write expects next.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "iscsi/pdu/bhs.h"
#include "iscsi/session/command_window.h"
#include "iscsi/session/negotiation.h"
#include "iscsi/session/write_memory.h"

namespace vandelor::iscsi {

// One R2T the initiator has yet to answer in full.
struct R2tState {
  std::uint32_t ttt = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t received = 0;
  std::uint32_t next_data_sn = 0;
};

// A write's data in memory. Large buffers are mapped, so a fresh one takes memory only for the
// bytes that arrive, and one let go gives all of it back at once.
class WriteBuffer {
 public:
  WriteBuffer() = default;
  ~WriteBuffer() { Free(); }
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // Room for `bytes`; what was in the buffer is lost.
  void Allocate(std::size_t bytes);
  void Free();
  std::uint8_t* get() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  bool mapped() const { return mapped_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

struct WriteTask {
  std::uint32_t itt = 0;
  std::uint64_t lun_field = 0;
  std::uint64_t lun = 0;
  std::vector<std::uint8_t> cdb;
  std::uint32_t expected_length = 0;
  bool read = false;
  bool immediate = false;  // outside the command window
  std::uint8_t attribute = 0;
  WriteBuffer buffer;
  // Bytes the initiator was allowed to send: its unsolicited data and every R2T so far.
  std::uint32_t allowed = 0;
  // A reused buffer is in memory whole: its capacity counts from the start.
  std::size_t resident = 0;
  bool waiting_for_memory = false;  // an R2T it needs waits until memory comes back
  // Its data is all in and the device has it: it keeps its buffer, and what that counts
  // against the memory, until the device is done, but takes no Data-Out and no R2T.
  bool running = false;
  std::chrono::steady_clock::time_point arrived{};  // when its command began to arrive
  std::uint32_t received = 0;                       // bytes in place, all from offset 0 up
  bool unsolicited_open = false;                    // unsolicited Data-Out may still come
  std::uint32_t unsolicited_limit = 0;              // end of the unsolicited part
  std::uint32_t unsolicited_data_sn = 0;
  std::uint32_t next_r2t_offset = 0;  // first byte not yet asked for
  std::uint32_t r2t_sn = 0;
  std::vector<R2tState> r2ts;  // outstanding

  // What the task counts against the write memory.
  std::size_t held() const { return std::max<std::size_t>(allowed, resident); }
  // Every byte is in and no R2T is left open: the command can run.
  bool complete() const { return received >= expected_length && r2ts.empty(); }
  std::span<const std::uint8_t> data() const { return {buffer.get(), expected_length}; }
};

// What a SCSI Command PDU says about the write it starts.
struct WriteStart {
  std::uint32_t itt = 0;
  std::uint64_t lun_field = 0;
  std::uint64_t lun = 0;
  std::span<const std::uint8_t> cdb;
  std::uint32_t expected_length = 0;
  bool read = false;
  bool immediate = false;
  bool final = false;          // no unsolicited Data-Out follows
  std::uint8_t attribute = 0;  // the task attribute (ATTR) of the SCSI Command PDU
};

// The fields of a Data-Out PDU that place its data.
struct DataOut {
  std::uint32_t ttt = 0;
  std::uint32_t data_sn = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool final = false;

  static DataOut From(const Bhs& bhs) {
    return {bhs.ttt(), bhs.data_sn(), bhs.buffer_offset(), bhs.data_segment_length(), bhs.final()};
  }
};

// Why a Data-Out does not fit its write (the write then fails); nullptr when it fits and its
// data belongs at task.buffer + pdu.offset.
const char* CheckDataOut(const WriteTask& task, const DataOut& pdu);
// Counts a Data-Out that CheckDataOut let through, once its data is in place.
void AcceptDataOut(WriteTask& task, const DataOut& pdu);

// The writes of one connection, with a few finished ones kept for their buffers, and what they
// hold of the write memory: kept buffers count too, and are let go when the memory is needed.
// Without a SessionMemory nothing is counted.
class WriteTasks {
 public:
  explicit WriteTasks(SessionMemory* memory = nullptr) : memory_(memory) {}

  // A write still gathering its data.
  WriteTask* Find(std::uint32_t itt);
  // A new write with room for its data; the immediate data, `immediate_length` bytes, is
  // read into its buffer next. `open_slots` are the window's slots still open, each holding
  // room for one command's unsolicited data. A command from the window brings the room its
  // slot held; an immediate command needs room of its own, and gets nullptr when there is none.
  WriteTask* Start(const WriteStart& start, std::uint32_t immediate_length,
                   const SessionParams& params, std::uint32_t open_slots);
  // Out of the set; Recycle gives the task back for its buffer, kept when the memory holds it.
  std::unique_ptr<WriteTask> Take(std::uint32_t itt);
  void Recycle(std::unique_ptr<WriteTask> task);
  void Finish(std::uint32_t itt) { Recycle(Take(itt)); }
  // All writes still gathering, or those of one LUN, end without running.
  void DropAll();
  void DropLun(std::uint64_t lun);
  // Buffers kept for reuse go back to the system.
  void ReleaseSpare();
  bool holds_spare() const { return !spare_.empty(); }

  // Writes gathering that hold a slot of the command window, and those outside it.
  std::uint32_t queued() const;
  std::size_t immediate() const;
  // The tasks in the order they came; the first is the oldest.
  const std::vector<std::unique_ptr<WriteTask>>& all() const { return tasks_; }
  bool waiting_for_memory() const;

  // Holds memory for `open_slots` window slots and what the writes were allowed to send; false
  // when it cannot (then nothing changes). Giving back always succeeds.
  bool HoldWindow(std::uint32_t open_slots);

  // The next R2T the task may have outstanding, already counted as outstanding; nullopt
  // when MaxOutstandingR2T are out, every byte is asked for, or the memory for it cannot be
  // had now (the task is then marked waiting_for_memory). The oldest write always gets its
  // R2Ts: the session's reservation holds it.
  std::optional<R2tState> PlanR2t(WriteTask& task, const SessionParams& params,
                                  std::uint32_t open_slots);

 private:
  // What the session holds beyond the oldest write's data.
  std::size_t BeyondOldest(std::uint32_t open_slots) const;
  // Holds `extra` bytes more than now, letting the kept buffers go if that makes room.
  bool HoldMore(std::size_t extra, std::uint32_t open_slots);

  SessionMemory* memory_;
  std::uint32_t open_slots_ = 0;  // as last told
  std::size_t spare_bytes_ = 0;
  std::vector<std::unique_ptr<WriteTask>> tasks_;
  std::vector<std::unique_ptr<WriteTask>> spare_;  // reused with their buffers
  std::uint32_t next_ttt_ = 1;
};

// Gives back the memory of writes that ended, then opens window slots as far as the memory
// holds, up to the window's size less the writes gathering in it and the `in_flight`
// commands of the window whose status is not sent yet.
void OpenWindow(CommandWindow& window, WriteTasks& tasks, std::uint32_t in_flight = 0);

}  // namespace vandelor::iscsi
