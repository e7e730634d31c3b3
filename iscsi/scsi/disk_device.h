// The disk device's class, shared by the files that hold its commands.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/extended_copy.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/scsi/nexus_state.h"
#include "iscsi/scsi/reservation_file.h"
#include "iscsi/scsi/reservations.h"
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

// A reader-writer lock that lets a waiting exclusive holder in before new shared ones, so a
// COMPARE AND WRITE is not held off for as long as writes keep overlapping.
class WriteGate {
 public:
  WriteGate() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriteGate() { pthread_rwlock_destroy(&lock_); }
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class Disk final : public Lun {
 public:
  Disk(const DiskOptions& options, std::unique_ptr<BlockImage> image);
  ~Disk() override;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  ScsiResponse Execute(const ScsiRequest& request, std::vector<std::uint8_t>& data_in) override;
  void Reset(NexusId from) override;
  void NexusLoggedIn(NexusId nexus, std::string_view initiator_port) override;
  void NexusLoggedOut(NexusId nexus) override;
  bool WriteProtected() const override { return read_only_; }
  std::string StopBackgroundWork() override;
  std::string Grow(std::uint64_t capacity_sectors) override;
  // Takes up the reservations kept in the state file; throws when it cannot be used.
  void LoadReservations();
  // A sanitize's mark already in the state folder means a sanitize did not complete, and the
  // disk starts out failed as it would have; throws when the mark cannot be read.
  void LoadSanitizeMark();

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
  ScsiResponse Dispatch(const ScsiRequest& request, Bytes& data_in);
  ScsiResponse ExecuteForAbsentLun(const ScsiRequest& request, Bytes& data_in);
  bool TakeUnitAttention(NexusId nexus, ScsiResponse& r);
  bool ReservationConflict(const ScsiRequest& q);
  std::string_view PortOfLocked(NexusId nexus) const;
  void UpdateReservedLocked();
  void SelectPages(NexusId from, std::span<const std::uint8_t> list, std::size_t at,
                   ScsiResponse& r);

  bool CheckRange(ScsiResponse& r, const Range& range) const;
  bool CheckTransferLength(ScsiResponse& r, const Range& range) const;
  void StandardInquiry(Bytes& d, bool present) const;
  void SenseData(const ScsiRequest& q, ScsiResponse& r, Bytes& d, bool present);
  void WriteBlocks(const ScsiRequest& q, const Range& range, ScsiResponse& r, bool sync);
  void FillBlocks(ScsiResponse& r, std::span<const std::uint8_t> block, std::uint64_t offset,
                  std::uint64_t length);
  void CopySegments(const xcopy::CopyList& list, ScsiResponse& r, CopyResult& result);

  // SANITIZE (sanitize.cpp).
  // How one sanitize ended, for the command that waits for it (guarded by sanitize_mutex_).
  struct SanitizeOutcome {
    bool done = false;
    bool ok = false;
  };
  struct SanitizeJob {
    std::uint16_t action = 0;           // OVERWRITE or BLOCK ERASE
    bool ause = false;                  // a failure may be left with EXIT FAILURE MODE
    std::uint8_t passes = 0;            // OVERWRITE: how many times the pattern is written
    bool invert = false;                // OVERWRITE: inverted between passes
    std::vector<std::uint8_t> pattern;  // OVERWRITE: repeated from each block's start
    std::shared_ptr<SanitizeOutcome> outcome = std::make_shared<SanitizeOutcome>();
  };
  enum class SanitizeStage : std::uint8_t {
    kNone,
    kRunning,
    kFailedRestricted,    // only a new, successful sanitize leaves it
    kFailedUnrestricted,  // EXIT FAILURE MODE leaves it too
  };
  // Answers a command that may not run in the sanitize's present stage; false lets it run.
  bool SanitizeRefuses(std::span<const std::uint8_t> cdb, ScsiResponse& r) const;
  // The sense data REQUEST SENSE reports for the sanitize, if any.
  bool SanitizeSense(ScsiResponse& r) const;
  bool ParseOverwrite(const ScsiRequest& q, std::uint16_t length, SanitizeJob& job,
                      ScsiResponse& r) const;
  void RunSanitize(const SanitizeJob& job);
  bool OverwriteMedium(const SanitizeJob& job);
  bool EraseMedium();
  int WriteSanitizeMark(bool ause) const;
  void RemoveSanitizeMark() const;
  void RestoreSanitizeMark(SanitizeStage before) const;

  const std::uint64_t lun_;
  // Grows on a reload, never shrinks; a command reads it once where it needs it twice.
  std::atomic<std::uint64_t> blocks_;
  std::unique_ptr<BlockImage> image_;
  const bool read_only_;  // the image was opened read-only: the medium is write-protected
  VpdFacts facts_;

  // Ordinary writes hold it shared; COMPARE AND WRITE holds it alone, so nothing changes the
  // blocks between its compare and its write.
  WriteGate write_lock_;

  NexusTable nexuses_;
  std::atomic<int> copies_running_{0};  // EXTENDED COPY commands under way
  // The control page's SWP bit: commands that change the medium fail with DATA PROTECT.
  std::atomic<bool> write_protected_{false};

  // Reservations, persistent and SPC-2, and the initiator port of each nexus.
  std::mutex reservation_mutex_;
  ReservationState persistent_;
  std::optional<NexusId> legacy_holder_;
  std::unordered_map<NexusId, std::string> ports_;
  std::unique_ptr<ReservationFile> file_;  // null: APTPL is not offered
  // Set while either kind of reservation exists, so commands skip the lock otherwise.
  std::atomic<bool> reserved_{false};

  // A sanitize runs on a thread of its own, so it goes on when its command is aborted or its
  // session ends. Commands that touch the medium count themselves in media_commands_ before
  // they look at the stage; the sanitize starts once those already past the check are done.
  std::atomic<SanitizeStage> sanitize_stage_{SanitizeStage::kNone};
  std::atomic<std::uint16_t> sanitize_progress_{0};  // done, out of 65536
  std::atomic<int> media_commands_{0};
  std::mutex sanitize_mutex_;  // one SANITIZE at a time; guards the thread and the outcomes
  std::condition_variable sanitize_changed_;
  bool stopping_ = false;  // the target stops: no new sanitize, the present one ends
  std::atomic<bool> stop_sanitize_{false};
  std::thread sanitize_thread_;
  std::shared_ptr<const StateFolder> state_;  // null: no sanitize mark is kept
  std::string sanitize_mark_;                 // the mark's name in the state folder
};

}  // namespace vandelor::iscsi::scsi
