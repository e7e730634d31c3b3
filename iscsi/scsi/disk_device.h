// The disk device's class, shared by the files that hold its commands.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/extended_copy.h"
#include "iscsi/scsi/image_gateways.h"
#include "iscsi/scsi/io_gates.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/scsi/nexus_state.h"
#include "iscsi/scsi/reservation_file.h"
#include "iscsi/scsi/reservations.h"
#include "iscsi/scsi/sanitize_state.h"
#include "iscsi/scsi/unit_reservations.h"
#include "iscsi/scsi/vpd_pages.h"

namespace vandelor::iscsi::scsi {

inline constexpr char kVendor[] = "VANDELOR";
inline constexpr char kProduct[] = "VIRTUAL DISK";
inline constexpr char kRevision[] = "0.5";

inline void PutAscii(std::uint8_t* p, std::size_t width, std::string_view text) {
  std::memset(p, ' ', width);
  std::memcpy(p, text.data(), std::min(width, text.size()));
}

using Bytes = std::vector<std::uint8_t>;

// Blocks covered by a command: LBA and count as the CDB gives them.
struct Range {
  std::uint64_t lba = 0;
  std::uint64_t count = 0;
  std::uint16_t length_byte = 0;  // the CDB byte holding the count, for the field pointer
};

inline bool IsZero(std::span<const std::uint8_t> data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

inline std::uint32_t Clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Cuts built parameter data to the allocation length; the residual counts compare what is
// left with the initiator's expected length.
inline void FinishDataIn(ScsiResponse& r, std::vector<std::uint8_t>& data_in,
                         std::size_t allocation) {
  if (data_in.size() > allocation) data_in.resize(allocation);
  r.wanted_length = static_cast<std::uint32_t>(data_in.size());
}

class Disk final : public Lun {
 public:
  Disk(const DiskOptions& options, std::unique_ptr<BlockImage> image);
  ~Disk() override;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // The rows with BlockIo complete the task from their I/O's end; the rest before returning.
  void Execute(ScsiTask& task) override;
  void Reset(NexusId from) override;
  void NexusLoggedIn(NexusId nexus, std::string_view initiator_port) override;
  void NexusLoggedOut(NexusId nexus) override;
  bool WriteProtected() const override { return read_only_; }
  std::string StopBackgroundWork() override;
  std::string Grow(std::uint64_t capacity_sectors) override;
  void ServedThrough(std::vector<GatewayPort> ports) override;
  std::vector<GatewayPortState> GatewayPorts() const override;
  // Takes up what the state folder keeps for the unit: its reservations, and the mark of a
  // sanitize that did not complete. Throws when either cannot be used.
  void LoadState();
  // Starts hearing of the image's changes by others; with `follow` the disk grows as the image
  // does. Once, after LoadState; the destructor ends it.
  void WatchImage(bool follow);

  // The command handlers, reached through the command table (one signature for all).
  // Primary commands:
  void TestUnitReady(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Inquiry(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void RequestSense(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ReportLuns(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ReportSupportedOpcodes(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void PreventAllow(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void PersistentReserveIn(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void PersistentReserveOut(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Reserve(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Release(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ModeSense(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ModeSelect(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ExtendedCopy(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ReceiveCopyResults(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ReportTargetPortGroups(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  // Block commands:
  void ReadCapacity10(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ReadCapacity16(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void GetLbaStatus(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void StartStopUnit(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Read(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Write(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void StoreBlocks(std::span<const std::uint8_t> data, std::uint64_t lba, bool fua,
                   ScsiResponse& r);
  void WriteAndVerify(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Verify(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Prefetch(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void SynchronizeCache(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void WriteSame(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Unmap(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void CompareAndWrite(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void ReadDefectData(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void OrWrite(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void WriteAtomic(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);
  void Sanitize(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d);

 private:
  // True when the command's I/O was started: its end completes the task.
  bool Dispatch(ScsiTask& task);
  // What the asynchronous rows' I/O needs held until it ends (TaskIo's `how`).
  enum IoHold : std::uint32_t { kReading = 1, kHoldsGate = 2, kUsesMedium = 4 };
  bool StartIo(ScsiTask& task, BlockIo io, const Range& range, SanitizeState::MediumUse& use);
  static void FinishIo(void* disk, ScsiTask& task, std::uint32_t how, int error);
  ScsiResponse ExecuteForAbsentLun(const ScsiRequest& request, Bytes& data_in);
  // The command's row, unless the unit does not offer it.
  CommandLookup Lookup(std::span<const std::uint8_t> cdb) const;
  void ImageChanged();
  void Report(const std::string& text) const;
  bool TakeUnitAttention(NexusId nexus, ScsiResponse& r);
  // The checks every command passes before its handler: sanitize, reservations, protection.
  bool Refused(const ScsiRequest& q, const CommandInfo& info, ScsiResponse& r);
  void SelectPages(NexusId from, std::span<const std::uint8_t> list, std::size_t at,
                   ScsiResponse& r);

  // Target port groups (target_port_groups.cpp), where gateways on several hosts serve the
  // image: each gateway's target port is a group of its own, named by its portal tag.
  void WatchGateways();
  void GatewaysChanged();
  void NoteNexusPort(NexusId nexus, std::string_view initiator_port);
  std::vector<GatewayPortState> PortGroups() const;
  void AppendPortDesignators(NexusId nexus, Bytes& d) const;

  bool CheckRange(ScsiResponse& r, const Range& range) const;
  bool CheckTransferLength(ScsiResponse& r, const Range& range) const;
  void StandardInquiry(Bytes& d, bool present) const;
  void SenseData(const ScsiRequest& q, ScsiResponse& r, Bytes& d, bool present);
  void WriteBlocks(const ScsiRequest& q, const Range& range, ScsiResponse& r);
  void FillBlocks(ScsiResponse& r, std::span<const std::uint8_t> block, std::uint64_t offset,
                  std::uint64_t length);
  void CopySegments(const xcopy::CopyList& list, ScsiResponse& r, CopyResult& result);

  // SANITIZE (sanitize.cpp): the command and the work on the medium; the unit's sanitize state
  // is sanitize_'s.
  struct SanitizeJob {
    std::uint8_t passes = 0;            // OVERWRITE: how many times the pattern is written
    bool invert = false;                // OVERWRITE: inverted between passes
    std::vector<std::uint8_t> pattern;  // OVERWRITE: repeated from each block's start
  };
  bool ParseOverwrite(const ScsiRequest& q, std::uint16_t length, SanitizeJob& job,
                      ScsiResponse& r) const;
  bool OverwriteMedium(const SanitizeJob& job);
  bool EraseMedium();

  const std::uint64_t lun_;
  // Grows on a reload, never shrinks; a command reads it once where it needs it twice.
  std::atomic<std::uint64_t> blocks_;
  std::unique_ptr<BlockImage> image_;
  const bool read_only_;  // the image was opened read-only: the medium is write-protected
  const std::function<void(const std::string&)> report_;
  // Whether the capacity is the image's own, and the image's size when last looked at (so a
  // change is told once, not at every update of the image's header).
  bool follows_image_ = false;
  std::atomic<std::uint64_t> watched_size_{0};
  VpdFacts facts_;

  // Ordinary writes hold it shared until their I/O ends; COMPARE AND WRITE holds it alone, so
  // nothing changes the blocks between its compare and its write.
  WriteGate write_lock_;
  // The asynchronous rows' I/O under way: the disk waits for it to end before it goes.
  InFlight io_;

  NexusTable nexuses_;

  // Null for an image only this process serves. The ports are this process's own, as the
  // configuration last told them; the nexus tags are the portal tags each nexus came in
  // through; the writers are each group's state as last heard, and the changed groups those
  // whose state changed on their own since the start.
  ImageGateways* const gateways_;
  mutable std::mutex ports_mutex_;
  std::vector<GatewayPort> own_ports_;
  std::map<NexusId, std::uint16_t> nexus_tags_;
  std::map<std::uint16_t, bool> writers_;
  std::set<std::uint16_t> changed_groups_;
  // Where the writes go, as last told on the console.
  enum class Writes { kUnknown, kHere, kElsewhere, kFenced };
  Writes writes_ = Writes::kUnknown;    // this gateway wrote the image as last heard
  std::atomic<int> copies_running_{0};  // EXTENDED COPY commands under way
  // The control page's SWP bit: commands that change the medium fail with DATA PROTECT.
  std::atomic<bool> write_protected_{false};

  // The unit's reservations and its sanitize state, each under a lock of its own. The
  // sanitize's work uses the image, so it is stopped before the image goes.
  UnitReservations reservations_;
  SanitizeState sanitize_;
};

}  // namespace vandelor::iscsi::scsi
