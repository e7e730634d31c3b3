// Building the disk over any BlockImage: OpenDisk uses the real one, tests use fakes.
#pragma once

#include <memory>

#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/disk.h"

namespace vandelor::iscsi::scsi {

// Limits the disk advertises in its Block Limits page and enforces, in logical blocks.
inline constexpr std::uint32_t kMaxTransferBlocks = kMaxTransferBytes / 512;
inline constexpr std::uint32_t kMaxCompareAndWriteBlocks = 255;
inline constexpr std::uint32_t kMaxAtomicBlocks = kMaxTransferBlocks;
inline constexpr std::uint32_t kMaxUnmapBlocks = 1048576;
inline constexpr std::uint32_t kMaxUnmapDescriptors = 256;
inline constexpr std::uint64_t kMaxWriteSameBlocks = 32768;  // 16 MiB
// PRE-FETCH answers CONDITION MET when the range is no larger than this.
inline constexpr std::uint64_t kPrefetchCacheBytes = 64ull << 20;

// Checks the options against the image (capacity, LUN) and throws std::runtime_error
// naming the setting and its value, or the state file that cannot be used.
std::unique_ptr<Lun> MakeDisk(const DiskOptions& options, std::unique_ptr<BlockImage> image);

}  // namespace vandelor::iscsi::scsi
