#include <bit>
#include <shared_mutex>

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

// --- checks shared by the block commands ---

bool Disk::CheckRange(ScsiResponse& r, const Range& range) const {
  if (range.lba > blocks_ || range.count > blocks_ - range.lba) {
    SetLbaOutOfRange(r);
    return false;
  }
  return true;
}

bool Disk::CheckTransferLength(ScsiResponse& r, const Range& range) const {
  if (range.count > kMaxTransferBlocks) {
    SetInvalidField(r, range.length_byte);
    return false;
  }
  return true;
}

void Disk::ReadCapacity10(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  if ((q.cdb[8] & 0x01) == 0 && Get32(q.cdb, 2) != 0) {
    SetInvalidField(r, 2);
    return;
  }
  d.assign(8, 0);
  Put32(&d[0], Clamp32(blocks_ - 1));
  Put32(&d[4], kBlockSize);
  r.wanted_length = 8;
}

void Disk::ReadCapacity16(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  if ((q.cdb[14] & 0x01) == 0 && Get64(q.cdb, 2) != 0) {
    SetInvalidField(r, 2);
    return;
  }
  d.assign(32, 0);
  Put64(&d[0], blocks_ - 1);
  Put32(&d[8], kBlockSize);
  // Logical blocks per physical block: the image's unit of allocation, so initiators align to
  // it (a file on a 4 KiB file system is 512-byte logical on 4 KiB physical).
  d[13] = static_cast<std::uint8_t>(std::countr_zero(facts_.allocation_blocks));
  d[14] = 0x80 | 0x40;  // LBPME, LBPRZ
  FinishDataIn(r, d, Get32(q.cdb, 10));
}

void Disk::GetLbaStatus(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const std::uint64_t lba = Get64(q.cdb, 2);
  const std::uint32_t allocation = Get32(q.cdb, 10);
  if (lba >= blocks_) {
    SetLbaOutOfRange(r);
    return;
  }
  const std::size_t room = allocation < 24 ? 1 : std::min<std::size_t>((allocation - 8) / 16, 64);
  const std::uint64_t end_byte = blocks_ * kBlockSize;
  d.assign(8, 0);
  std::uint64_t at = lba * kBlockSize;
  for (std::size_t n = 0; n < room && at < end_byte; ++n) {
    bool allocated = true;
    std::uint64_t extent_end = end_byte;
    if (!image_->Extent(at, end_byte, allocated, extent_end) || extent_end <= at) {
      allocated = true;
      extent_end = end_byte;
    }
    // Whole blocks only: a block partly allocated counts as mapped.
    std::uint64_t first = at / kBlockSize;
    std::uint64_t last = (extent_end + (allocated ? kBlockSize - 1 : 0)) / kBlockSize;
    if (last <= first) last = first + 1;
    last = std::min<std::uint64_t>(last, first + 0xFFFFFFFFull);
    d.resize(d.size() + 16, 0);
    std::uint8_t* p = &d[d.size() - 16];
    Put64(p, first);
    Put32(p + 8, static_cast<std::uint32_t>(last - first));
    p[12] = allocated ? 0x00 : 0x01;  // mapped / deallocated
    at = last * kBlockSize;
  }
  Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
  FinishDataIn(r, d, allocation);
}

void Disk::StartStopUnit(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  const std::uint8_t power_condition = q.cdb[4] >> 4;
  const bool no_flush = (q.cdb[4] & 0x04) != 0;
  const bool start = (q.cdb[4] & 0x01) != 0;
  switch (power_condition) {
    case 0x0:  // START_VALID
    case 0x1:  // ACTIVE
    case 0x2:  // IDLE
    case 0x3:  // STANDBY
    case 0x7:  // LU_CONTROL
    case 0xA:  // FORCE_IDLE_0
    case 0xB:  // FORCE_STANDBY_0
      break;
    default:
      SetInvalidField(r, 4);
      return;
  }
  // The image is always ready; stopping only flushes what is cached, as a disk spinning down.
  if (power_condition == 0 && !start && !no_flush) {
    if (const int error = image_->Sync()) SetWriteFailure(r, error);
  }
}

// --- data commands ---

// The I/O happens in StartIo, once the handlers below found the command sound.

void Disk::Read(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes& d) {
  if (!CheckRange(r, range) || !CheckTransferLength(r, range)) return;
  const auto wanted = static_cast<std::uint32_t>(range.count * kBlockSize);
  r.wanted_length = wanted;
  // Only what the initiator will accept is read; the residual tells it the rest.
  d.resize(std::min(wanted, q.expected_length));
}

// The write every data-out command that changes blocks in place ends with: the blocks, then,
// with FUA, the disk's cache.
void Disk::StoreBlocks(std::span<const std::uint8_t> data, std::uint64_t lba, bool fua,
                       ScsiResponse& r) {
  if (const int error = image_->WriteAt(data, lba * kBlockSize)) {
    SetWriteFailure(r, error);
    return;
  }
  if (fua) {
    if (const int error = image_->Sync()) SetWriteFailure(r, error);
  }
}

void Disk::Write(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  WriteBlocks(q, range, r);
}

// WRITE AND VERIFY promises the data is on the medium: its row writes it through.
void Disk::WriteAndVerify(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  WriteBlocks(q, range, r);
}

// Leaves in wanted_length what the CDB describes; StartIo writes that much of the data-out,
// or all of it when less came.
void Disk::WriteBlocks(const ScsiRequest& q, const Range& range, ScsiResponse& r) {
  if (!CheckRange(r, range) || !CheckTransferLength(r, range)) return;
  const auto wanted = static_cast<std::uint32_t>(range.count * kBlockSize);
  r.wanted_length = wanted;
  // An initiator that expects to send less than the CDB describes gets the command run on
  // what it sent, as iSCSI has it, and learns the rest from the residual; but only whole
  // blocks are written, and data that falls short of even the expected length means
  // something was lost: then nothing is written.
  if (q.data_out.size() < wanted &&
      (q.data_out.size() != q.expected_length || q.data_out.size() % kBlockSize != 0)) {
    SetShortDataOut(r);
  }
}

// Starts the I/O an asynchronous row ends with. Until it ends the command holds the medium
// against a sanitize and, when it writes, the gate against COMPARE AND WRITE; the end
// completes the task. False when there is nothing to move: the command is done.
bool Disk::StartIo(ScsiTask& task, BlockIo io, const Range& range, SanitizeState::MediumUse& use) {
  const ScsiRequest& q = task.request;
  const bool reads = io == BlockIo::kRead;
  const bool writes = !reads && io != BlockIo::kSync;
  const std::size_t length =
      reads ? task.data_in.size()
            : std::min<std::size_t>(task.response.wanted_length, q.data_out.size());
  if (io != BlockIo::kSync && length == 0) return false;
  std::uint32_t how = reads ? std::uint32_t{kReading} : 0;
  if (writes) {
    write_lock_.lock_shared();
    how |= kHoldsGate;
  }
  if (use.Carry()) how |= kUsesMedium;
  io_.Enter();
  task.io.Arm(task, &Disk::FinishIo, this, how);
  // From here the task may complete on another thread at any moment, even before the call
  // returns: nothing of it is touched after.
  const std::uint64_t offset = range.lba * kBlockSize;
  switch (io) {
    case BlockIo::kRead:
      image_->ReadAsync(std::span(task.data_in.data(), length), offset, task.io);
      break;
    case BlockIo::kSync:
      // A write is answered only once its data is in the image, so a flush started now covers
      // every write answered before this command arrived.
      image_->SyncAsync(task.io);
      break;
    default: {
      const bool durable =
          io == BlockIo::kWriteDurable || (io == BlockIo::kWriteWithFua && (q.cdb[1] & 0x08) != 0);
      image_->WriteAsync(q.data_out.first(length), offset, durable, task.io);
      break;
    }
  }
  return true;
}

// Runs on the thread that heard the I/O end; failures answer as the waiting calls did.
void Disk::FinishIo(void* device, ScsiTask& task, std::uint32_t how, int error) {
  Disk& disk = *static_cast<Disk*>(device);
  if ((how & kHoldsGate) != 0) disk.write_lock_.unlock_shared();
  if ((how & kUsesMedium) != 0) disk.sanitize_.EndMediumUse();
  if (error != 0 && (how & kReading) != 0) {
    SetReadFailure(task.response, error);
    task.data_in.clear();
  } else if (error != 0) {
    SetWriteFailure(task.response, error);
  }
  // Past this the disk may be gone: only the task is touched.
  disk.io_.Leave();
  task.Complete();
}

void Disk::Verify(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  const int byte_check = (q.cdb[1] >> 1) & 0x03;
  if (byte_check == 2) {
    SetInvalidField(r, 1);
    return;
  }
  if (!CheckRange(r, range)) return;
  if (byte_check == 0) return;  // nothing to compare: the range is on the medium
  if (!CheckTransferLength(r, range)) return;
  // BYTCHK 01b sends every block; 11b sends one block that each block must match.
  const std::uint32_t wanted =
      range.count == 0
          ? 0
          : (byte_check == 1 ? static_cast<std::uint32_t>(range.count * kBlockSize) : kBlockSize);
  r.wanted_length = wanted;
  if (q.data_out.size() < wanted) {
    SetShortDataOut(r);
    return;
  }
  if (range.count == 0) return;
  const std::size_t length = static_cast<std::size_t>(range.count * kBlockSize);
  std::vector<std::uint8_t> medium(length);
  if (const int error = image_->ReadAt(medium, range.lba * kBlockSize)) {
    SetReadFailure(r, error);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t expected = byte_check == 1 ? q.data_out[i] : q.data_out[i % kBlockSize];
    if (medium[i] != expected) {
      SetMiscompare(r, byte_check == 1 ? i : i % kBlockSize);
      return;
    }
  }
}

void Disk::Prefetch(const ScsiRequest&, const Range& range, ScsiResponse& r, Bytes&) {
  if (!CheckRange(r, range)) return;
  // A count of zero reaches to the end of the medium.
  const std::uint64_t count = range.count == 0 ? blocks_ - range.lba : range.count;
  const std::uint64_t bytes = count * kBlockSize;
  image_->Prefetch(range.lba * kBlockSize, bytes);
  // CONDITION MET says the whole range fits in the cache; a larger one gets GOOD.
  if (bytes <= kPrefetchCacheBytes) r.status = ScsiStatus::kConditionMet;
}

// The flush is the row's I/O (StartIo); the range only has to lie on the medium.
void Disk::SynchronizeCache(const ScsiRequest&, const Range& range, ScsiResponse& r, Bytes&) {
  CheckRange(r, range);
}

void Disk::WriteSame(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  // NDOB exists only in the 16-byte CDB; the table refuses the bit in the 10-byte one.
  const bool unmap = (q.cdb[1] & 0x08) != 0;
  const bool ndob = (q.cdb[1] & 0x01) != 0;
  if (!CheckRange(r, range)) return;
  // No blocks means to the end of the medium (WSNZ is 0), within the same limit.
  const std::uint64_t count = range.count == 0 ? blocks_ - range.lba : range.count;
  if (count == 0 || count > kMaxWriteSameBlocks) {
    SetInvalidField(r, range.length_byte);
    return;
  }
  const std::uint32_t wanted = ndob ? 0 : kBlockSize;
  r.wanted_length = wanted;
  if (q.data_out.size() != wanted) {
    SetShortDataOut(r);
    return;
  }
  static constexpr std::array<std::uint8_t, kBlockSize> kZeroBlock{};
  const std::span<const std::uint8_t> block = ndob ? std::span(kZeroBlock) : q.data_out;
  const std::uint64_t offset = range.lba * kBlockSize;
  const std::uint64_t length = count * kBlockSize;
  std::shared_lock lock(write_lock_);
  // Deallocated blocks read back as zeros, so only a zero pattern may be unmapped; any other
  // pattern is written whatever the UNMAP bit says.
  if (unmap && IsZero(block)) {
    if (const int error = image_->Deallocate(offset, length)) SetWriteFailure(r, error);
    return;
  }
  FillBlocks(r, block, offset, length);
}

// Writes the one-block pattern over the range, a megabyte at a time.
void Disk::FillBlocks(ScsiResponse& r, std::span<const std::uint8_t> block, std::uint64_t offset,
                      std::uint64_t length) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uint8_t> pattern(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  for (std::size_t i = 0; i < pattern.size(); i += kBlockSize) {
    std::memcpy(&pattern[i], block.data(), kBlockSize);
  }
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kChunk));
    if (const int error = image_->WriteAt(std::span(pattern.data(), n), offset + done)) {
      SetWriteFailure(r, error);
      return;
    }
    done += n;
  }
}

void Disk::Unmap(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  const std::uint16_t list_length = Get16(q.cdb, 7);
  r.wanted_length = list_length;
  if (list_length == 0) return;
  if (q.data_out.size() < list_length) {
    SetShortDataOut(r);
    return;
  }
  if (list_length < 8) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return;
  }
  const auto list = q.data_out.first(list_length);
  const std::size_t descriptor_bytes = std::min<std::size_t>(Get16(list, 2), list_length - 8u);
  const std::size_t count = descriptor_bytes / 16;
  if (count > kMaxUnmapDescriptors) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
    SetFieldPointer(r, false, 2);
    return;
  }
  // Every descriptor is checked before any block is released; the limit is on their total.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + 16 * i;
    const Range range{Get64(list, at), Get32(list, at + 8)};
    if (!CheckRange(r, range)) return;
    total += range.count;
    if (total > kMaxUnmapBlocks) {
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
      SetFieldPointer(r, false, static_cast<std::uint16_t>(at + 8));
      return;
    }
  }
  std::shared_lock lock(write_lock_);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + 16 * i;
    const std::uint64_t lba = Get64(list, at);
    const std::uint32_t blocks = Get32(list, at + 8);
    if (const int error =
            image_->Deallocate(lba * kBlockSize, std::uint64_t{blocks} * kBlockSize)) {
      SetWriteFailure(r, error);
      return;
    }
  }
}

void Disk::CompareAndWrite(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  if (!CheckRange(r, range)) return;
  if (range.count > kMaxCompareAndWriteBlocks) {
    SetInvalidField(r, 13);
    return;
  }
  const std::size_t half = static_cast<std::size_t>(range.count * kBlockSize);
  r.wanted_length = static_cast<std::uint32_t>(2 * half);
  // The data-out holds exactly the compare and the write data; anything else leaves it
  // unclear where one ends and the other begins. Less than that is data lost on the way;
  // more means the block count in the CDB does not describe what was sent.
  if (q.data_out.size() < 2 * half) {
    SetShortDataOut(r);
    return;
  }
  if (q.data_out.size() > 2 * half) {
    SetInvalidField(r, 13);
    return;
  }
  if (range.count == 0) return;
  const auto compare = q.data_out.first(half);
  const auto replacement = q.data_out.subspan(half, half);
  std::vector<std::uint8_t> medium(half);
  std::unique_lock lock(write_lock_);
  if (const int error = image_->ReadAt(medium, range.lba * kBlockSize)) {
    SetReadFailure(r, error);
    return;
  }
  const auto mismatch = std::mismatch(medium.begin(), medium.end(), compare.begin());
  if (mismatch.first != medium.end()) {
    SetMiscompare(r, static_cast<std::size_t>(mismatch.first - medium.begin()));
    return;
  }
  StoreBlocks(replacement, range.lba, (q.cdb[1] & 0x08) != 0, r);
}

// ORWRITE: each block becomes its old contents OR the data sent, with no other command in
// between: the read and the write happen under the lock COMPARE AND WRITE takes alone.
void Disk::OrWrite(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  if (!CheckRange(r, range) || !CheckTransferLength(r, range)) return;
  const auto length = static_cast<std::size_t>(range.count * kBlockSize);
  r.wanted_length = static_cast<std::uint32_t>(length);
  if (q.data_out.size() < length) {
    SetShortDataOut(r);
    return;
  }
  if (length == 0) return;
  std::vector<std::uint8_t> medium(length);
  std::unique_lock lock(write_lock_);
  if (const int error = image_->ReadAt(medium, range.lba * kBlockSize)) {
    SetReadFailure(r, error);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) medium[i] |= q.data_out[i];
  StoreBlocks(medium, range.lba, (q.cdb[1] & 0x08) != 0, r);
}

// WRITE ATOMIC: other commands see all of the write or none of it, as it runs under the lock
// COMPARE AND WRITE takes alone. Atomic boundaries are not offered.
void Disk::WriteAtomic(const ScsiRequest& q, const Range& range, ScsiResponse& r, Bytes&) {
  if (Get16(q.cdb, 10) != 0) {
    SetInvalidField(r, 10);
    return;
  }
  if (!CheckRange(r, range)) return;
  if (range.count > kMaxAtomicBlocks) {
    SetInvalidField(r, range.length_byte);
    return;
  }
  const auto length = static_cast<std::size_t>(range.count * kBlockSize);
  r.wanted_length = static_cast<std::uint32_t>(length);
  if (q.data_out.size() < length) {
    SetShortDataOut(r);
    return;
  }
  if (length == 0) return;
  std::unique_lock lock(write_lock_);
  StoreBlocks(q.data_out.first(length), range.lba, (q.cdb[1] & 0x08) != 0, r);
}

// The medium has no defects to list: the header alone, in the format asked for.
void Disk::ReadDefectData(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const bool twelve = q.cdb[0] == op::kReadDefectData12;
  const std::uint8_t request = twelve ? q.cdb[1] : q.cdb[2];
  d.assign(twelve ? 8 : 4, 0);
  d[1] = request & 0x1F;  // PLISTV, GLISTV, format
  FinishDataIn(r, d, twelve ? Get32(q.cdb, 6) : Get16(q.cdb, 7));
}

}  // namespace vandelor::iscsi::scsi
