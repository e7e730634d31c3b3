// The waiting forms of the engine's operations, for the pool's threads and for callers that
// want the answer at once.
#pragma once

#include <cstdint>
#include <span>

namespace vandelor::iscsi::io {

// Each returns 0 or an errno value; reads and writes transfer everything or fail, and a read
// that meets the end of the file fails with EIO.
int ReadFully(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);
int WriteFully(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset,
               bool durable = false);
int DataSync(int fd);

}  // namespace vandelor::iscsi::io
