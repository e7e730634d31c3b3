// The PDU stream as a connection reads it: headers, additional header segments, data, padding
// and digests from a socket, then the CDB assembled from a SCSI Command's segments and the
// header's dump. Each PDU read whole is sent back through a second stream and must read back
// the same: the sender and the reader agree on lengths, padding and digests.
//
// Input: one byte of settings (bit 0 header digest, bit 1 data digest, bit 2 read the data
// into the caller's buffer), then the bytes on the wire.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/pdu_stream.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor::iscsi;
using vandelor::fuzz::ByteReader;
using vandelor::fuzz::SocketPair;

namespace {

// More than libFuzzer's -max_len of this target; the socket holds the whole input.
constexpr std::size_t kLargestInput = 1u << 20;
constexpr int kSocketRoom = 4 << 20;
constexpr int kMostPdus = 64;

// Sends `bhs` with `data` through a fresh stream and reads it back with the same digests.
void CheckRoundTrip(const Bhs& original, std::span<const std::uint8_t> data, bool header_digest,
                    bool data_digest) {
  SocketPair pair;
  pair.Widen(kSocketRoom);
  PduStream sender(pair.ours);
  PduStream receiver(pair.theirs);
  sender.SetDigests(header_digest, data_digest);
  receiver.SetDigests(header_digest, data_digest);

  Bhs out = original;
  out.set_total_ahs_length(0);  // the target never sends additional header segments
  FUZZ_CHECK(sender.Send(out, data.data(), static_cast<std::uint32_t>(data.size())));
  FUZZ_CHECK(out.data_segment_length() == data.size());
  FUZZ_CHECK(sender.Flush());  // a PDU with little data waits to be gathered with others
  ::shutdown(pair.ours, SHUT_WR);

  Bhs back;
  FUZZ_CHECK(receiver.ReadHeader(back) == PduStream::Result::kOk);
  FUZZ_CHECK(back.bytes == out.bytes);
  FUZZ_CHECK(receiver.ahs().empty());
  FUZZ_CHECK(receiver.ReadData() == PduStream::Result::kOk);
  FUZZ_CHECK(receiver.data().size() == data.size());
  FUZZ_CHECK(data.empty() || std::memcmp(receiver.data().data(), data.data(), data.size()) == 0);
  // Nothing may be left over: padding and digests were consumed exactly.
  FUZZ_CHECK(receiver.ReadHeader(back) == PduStream::Result::kEnded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > kLargestInput) return 0;
  ByteReader in({bytes, size});
  const std::uint8_t settings = in.Byte();
  const bool header_digest = (settings & 1) != 0;
  const bool data_digest = (settings & 2) != 0;
  const bool into_caller_buffer = (settings & 4) != 0;

  SocketPair pair;
  pair.Widen(kSocketRoom);
  if (!pair.WriteAll(in.Rest())) return 0;
  ::shutdown(pair.ours, SHUT_WR);

  PduStream stream(pair.theirs);
  stream.SetDigests(header_digest, data_digest);
  std::vector<std::uint8_t> cdb;
  std::vector<std::uint8_t> data;
  for (int i = 0; i < kMostPdus; ++i) {
    Bhs bhs;
    if (stream.ReadHeader(bhs) != PduStream::Result::kOk) break;
    FUZZ_CHECK(stream.ahs().size() == bhs.total_ahs_length());
    // A PDU without data has nothing more to read: no padding, no digest.
    FUZZ_CHECK(stream.data_pending() == (bhs.data_segment_length() > 0));
    (void)DescribeBhs(bhs);
    (void)DecodeLun(bhs.lun());
    if (bhs.opcode() == op::kScsiCommand && AssembleCdb(bhs, stream.ahs(), cdb)) {
      FUZZ_CHECK(cdb.size() >= kHeaderCdbLength);
      FUZZ_CHECK(cdb.size() <= kHeaderCdbLength + stream.ahs().size());
    }
    // A length the input cannot hold ends the stream, as a peer that closes mid-PDU would.
    const std::uint32_t length = bhs.data_segment_length();
    if (length > size) break;
    PduStream::Result result;
    if (into_caller_buffer) {
      data.assign(length, 0xA5);
      result = stream.ReadData(data.data());
    } else {
      result = stream.ReadData();
      if (result == PduStream::Result::kOk) data.assign(stream.data().begin(), stream.data().end());
    }
    FUZZ_CHECK(!stream.data_pending());
    if (result != PduStream::Result::kOk) break;
    FUZZ_CHECK(data.size() == length);
    CheckRoundTrip(bhs, data, header_digest, data_digest);
  }
  return 0;
}
