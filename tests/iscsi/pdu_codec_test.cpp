/*
 * Tests the wire-level helpers a connection relies on, each in isolation. It checks the CRC32C
 * digest, both in one call and fed in pieces, and the four-byte padding of segments. It checks
 * where each named field of a basic header lands and which fields share bytes, and how the 8-byte
 * LUN field encodes and decodes. It checks how a CDB is put together from the header's 16 bytes
 * and any extended-CDB AHS, and that a stream refuses a data segment too long for its length
 * field.
 */
#include "iscsi/pdu/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "iscsi/pdu/crc32c.h"
#include "iscsi/pdu/pdu_stream.h"
#include "tests/bounded_wait.h"

namespace vandelor::iscsi {
namespace {

// Known answers for CRC32C: the standard check value and the iSCSI examples of RFC 7143.
struct CrcCase {
  // The input bytes; a vector, so the empty case can be tested.
  std::vector<std::uint8_t> data;
  std::uint32_t crc;
};

// Copies only the characters; the string's terminator is not part of the data.
std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Bytes 0 to n-1; n above 256 would wrap through the uint8_t cast.
std::vector<std::uint8_t> Ascending(int n) {
  std::vector<std::uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

// The same bytes as Ascending, in reverse order.
std::vector<std::uint8_t> Descending(int n) {
  std::vector<std::uint8_t> v;
  for (int i = n - 1; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

TEST(Crc32cTest, KnownVectors) {
  const CrcCase cases[] = {
      {Bytes("123456789"), 0xE3069283u},
      {std::vector<std::uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<std::uint8_t>(32, 0xFF), 0x62A8AB43u},
      {Ascending(32), 0x46DD794Eu},
      {Descending(32), 0x113FDB5Cu},
      {{}, 0x00000000u},
  };
  for (const auto& c : cases) {
    // The size is streamed because the data itself is not readable in a failure message.
    EXPECT_EQ(Crc32c(c.data.data(), c.data.size()), c.crc) << c.data.size() << " bytes";
  }
}

TEST(Crc32cTest, PiecesGiveTheSameDigestAsTheWhole) {
  std::vector<std::uint8_t> data(1000);
  // The i * 7 + 3 values wrap modulo 256, so the bytes are not all distinct.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint32_t whole = Crc32c(data.data(), data.size());
  for (std::size_t split : {1u, 3u, 8u, 13u, 500u, 999u}) {
    // The running state starts from kCrc32cInit and is passed on unfinished between pieces.
    // Crc32cFinish is applied once, at the end, and the result must equal the one-call Crc32c.
    // Splits at 1 and 999 leave a one-byte piece at either end.
    std::uint32_t state = Crc32cUpdate(kCrc32cInit, data.data(), split);
    state = Crc32cUpdate(state, data.data() + split, data.size() - split);
    EXPECT_EQ(Crc32cFinish(state), whole) << "split at " << split;
  }
}

TEST(PduTest, PaddingToFourBytes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 3}, {2, 2},    {3, 1},
                                                           {4, 0}, {5, 3}, {8192, 0}, {8193, 3}};
  // PadLength gives the bytes up to the next multiple of 4: 5 needs 3 to reach 8, 8193 needs 3 to
  // reach 8196, and multiples of 4 need none.
  for (auto [length, pad] : cases) EXPECT_EQ(PadLength(length), pad) << length;
}

// Each named field lands where RFC 7143 puts it, big-endian: the one place the header's
// byte offsets are spelled out.
TEST(BhsTest, NamedFieldsSitWhereTheRfcPutsThem) {
  struct Case {
    const char* field;
    void (*set)(Bhs&);
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // Several fields share offsets because different PDU types use the same bytes: LUN and ISID at
  // 8, TTT and CID at 20, MaxCmdSN and CDB at 32, DataSN and Status-Class at 36. The 24-bit
  // DataSegmentLength 0x012345 is written as 01 23 45.
  const Case cases[] = {
      {"DataSegmentLength",
       [](Bhs& b) { b.set_data_segment_length(0x012345); },
       5,
       {1, 0x23, 0x45}},
      {"LUN", [](Bhs& b) { b.set_lun(0x0001000000000002ull); }, 8, {0, 1, 0, 0, 0, 0, 0, 2}},
      {"ISID",
       [](Bhs& b) {
         b.set_isid({1, 2, 3, 4, 5, 6});
       },
       8,
       {1, 2, 3, 4, 5, 6}},
      {"TSIH", [](Bhs& b) { b.set_tsih(0xBEEF); }, 14, {0xBE, 0xEF}},
      {"ITT", [](Bhs& b) { b.set_itt(0xDEADBEEF); }, 16, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"TTT", [](Bhs& b) { b.set_ttt(0x01020304); }, 20, {1, 2, 3, 4}},
      {"CID", [](Bhs& b) { b.set_cid(0x0102); }, 20, {1, 2}},
      {"CmdSN", [](Bhs& b) { b.set_cmd_sn(7); }, 24, {0, 0, 0, 7}},
      {"ExpStatSN", [](Bhs& b) { b.set_exp_stat_sn(8); }, 28, {0, 0, 0, 8}},
      {"MaxCmdSN", [](Bhs& b) { b.set_max_cmd_sn(9); }, 32, {0, 0, 0, 9}},
      {"CDB",
       [](Bhs& b) {
         // Only two CDB bytes are given; the third expected byte, 0, checks that nothing past them
         // is written into a fresh header.
         b.set_cdb(std::vector<std::uint8_t>{0x28, 1});
       },
       32,
       {0x28, 1, 0}},
      {"DataSN", [](Bhs& b) { b.set_data_sn(10); }, 36, {0, 0, 0, 10}},
      {"Status-Class", [](Bhs& b) { b.set_login_status(2, 7); }, 36, {2, 7}},
      {"BufferOffset", [](Bhs& b) { b.set_buffer_offset(11); }, 40, {0, 0, 0, 11}},
      {"Time2Retain", [](Bhs& b) { b.set_time2retain(12); }, 42, {0, 12}},
      {"ResidualCount", [](Bhs& b) { b.set_residual_count(13); }, 44, {0, 0, 0, 13}},
  };
  for (const auto& c : cases) {
    // A fresh header for each case, so fields that share bytes cannot disturb one another.
    Bhs bhs;
    c.set(bhs);
    const std::vector<std::uint8_t> got(
        bhs.bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
        bhs.bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.bytes.size()));
    EXPECT_EQ(got, c.bytes) << c.field;
  }
}

TEST(BhsTest, OpcodeFlagsAndLoginStagesShareTheirBytes) {
  Bhs bhs;
  bhs.Reset(op::kLogin, 0);
  bhs.set_immediate(true);
  bhs.set_login_stages(true, LoginStage::kSecurity, LoginStage::kOperational);
  bhs.set_flag(flag::kContinue, true);
  // The immediate bit 0x40 sits in byte 0 above the login opcode 0x03.
  EXPECT_EQ(bhs.bytes[0], 0x43);
  // T is 0x80 and C is 0x40; CSG sits in bits 3-2 (security, 0) and NSG in bits 1-0 (operational,
  // 1), giving 0xC1.
  EXPECT_EQ(bhs.bytes[1], 0xC1);
  EXPECT_EQ(bhs.opcode(), op::kLogin);
  EXPECT_TRUE(bhs.immediate());
  EXPECT_TRUE(bhs.transit());
  EXPECT_TRUE(bhs.continue_text());
  EXPECT_EQ(bhs.csg(), LoginStage::kSecurity);
  EXPECT_EQ(bhs.nsg(), LoginStage::kOperational);
  // Without T the next stage is not set.
  bhs.set_login_stages(false, LoginStage::kOperational, LoginStage::kFullFeature);
  // CSG operational (1) shifted into bits 3-2 gives 0x04. The expected value also shows T, C and
  // NSG all clear after this call.
  EXPECT_EQ(bhs.bytes[1], 0x04);
  bhs.set_total_ahs_length(8);
  EXPECT_EQ(bhs.bytes[4], 2) << "counted in words";
  EXPECT_EQ(bhs.total_ahs_length(), 8u);
}

// Only two single-level forms decode. Peripheral addressing needs a zero top byte and a zero bus.
// Flat space takes a 14-bit number under 0x40, so 0x4101 gives 0x01 << 8 | 0x01 = 257. Every other
// byte of the field must be zero.
TEST(PduTest, LunFieldDecoding) {
  struct Case {
    std::uint64_t field;
    std::optional<std::uint64_t> lun;
  };
  const Case cases[] = {
      {0x0000000000000000ull, 0},
      {0x0005000000000000ull, 5},             // peripheral, LUN 5
      {0x00FF000000000000ull, 255},           // peripheral, the largest
      {0x4101000000000000ull, 257},           // flat space
      {0x7FFF000000000000ull, 16383},         // flat space, the largest
      {0x4000000000000000ull, 0},             // flat space LUN 0
      {0x0105000000000000ull, std::nullopt},  // peripheral with a bus number
      {0x8000000000000000ull, std::nullopt},  // logical unit addressing
      {0xC000000000000000ull, std::nullopt},  // extended addressing
      {0x0001000100000000ull, std::nullopt},  // a second level
      {0x0000000000000001ull, std::nullopt},  // a fourth level
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeLun(c.field), c.lun) << std::hex << c.field;
  }
  for (std::uint64_t lun : {0ull, 1ull, 255ull, 256ull, 4000ull, 16383ull}) {
    EXPECT_EQ(DecodeLun(EncodeLun(lun)), lun);
  }
  // 256 is past the peripheral form's 255, so it is encoded as flat space.
  EXPECT_EQ(EncodeLun(256), 0x4100000000000000ull);
}

Bhs CommandWithCdb() {
  Bhs bhs;
  bhs.Reset(op::kScsiCommand, flag::kFinal);
  std::vector<std::uint8_t> cdb;
  // The bytes 0xA0 to 0xAF let each test see where the header's part of the CDB ends.
  for (int i = 0; i < 16; ++i) cdb.push_back(static_cast<std::uint8_t>(0xA0 + i));
  bhs.set_cdb(cdb);
  return bhs;
}

TEST(PduTest, CdbWithoutAhsIsTheHeadersSixteenBytes) {
  std::vector<std::uint8_t> cdb;
  ASSERT_TRUE(AssembleCdb(CommandWithCdb(), {}, cdb));
  ASSERT_EQ(cdb.size(), 16u);
  EXPECT_EQ(cdb[0], 0xA0);
  EXPECT_EQ(cdb[15], 0xAF);
}

TEST(PduTest, ExtendedCdbAhsContinuesTheCdb) {
  // A 32-byte CDB: 16 more bytes, so AHSLength 17 (one reserved byte), padded to 20 + 4.
  std::vector<std::uint8_t> ahs(20, 0);
  PutBe16(&ahs[0], 17);
  ahs[2] = 1;  // extended CDB
  ahs[3] = 0;  // reserved
  for (int i = 0; i < 16; ++i)
    ahs[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xB0 + i);
  std::vector<std::uint8_t> cdb;
  ASSERT_TRUE(AssembleCdb(CommandWithCdb(), ahs, cdb));
  ASSERT_EQ(cdb.size(), 32u);
  EXPECT_EQ(cdb[15], 0xAF);
  EXPECT_EQ(cdb[16], 0xB0);
  EXPECT_EQ(cdb[31], 0xBF);
}

TEST(PduTest, OtherAhsTypesAreSkipped) {
  // A bidirectional read length AHS (type 2, 5 bytes) followed by an extended CDB of 4 bytes.
  std::vector<std::uint8_t> ahs(8 + 8, 0);
  // An AHS occupies three bytes (length and type) plus AHSLength, rounded up to 4: here 3 + 5 = 8.
  // That puts the extended CDB at offset 8, with its CDB bytes at 12 to 15.
  PutBe16(&ahs[0], 5);
  ahs[2] = 2;
  PutBe16(&ahs[8], 5);
  ahs[10] = 1;
  ahs[12] = 0x11;
  ahs[13] = 0x22;
  ahs[14] = 0x33;
  ahs[15] = 0x44;
  std::vector<std::uint8_t> cdb;
  ASSERT_TRUE(AssembleCdb(CommandWithCdb(), ahs, cdb));
  ASSERT_EQ(cdb.size(), 20u);
  EXPECT_EQ(cdb[16], 0x11);
  EXPECT_EQ(cdb[19], 0x44);
}

TEST(PduTest, MalformedAhsIsRefused) {
  std::vector<std::uint8_t> cdb;
  std::vector<std::uint8_t> too_long(8, 0);
  // 3 + 40 bytes far exceeds the 8 that are present.
  PutBe16(&too_long[0], 40);  // runs past the end
  too_long[2] = 1;
  EXPECT_FALSE(AssembleCdb(CommandWithCdb(), too_long, cdb));

  std::vector<std::uint8_t> empty(4, 0);  // zero length
  empty[2] = 1;
  EXPECT_FALSE(AssembleCdb(CommandWithCdb(), empty, cdb));

  // Two extended-CDB AHSs in one command are refused as well.
  std::vector<std::uint8_t> twice(16, 0);
  PutBe16(&twice[0], 5);
  twice[2] = 1;
  PutBe16(&twice[8], 5);
  twice[10] = 1;
  EXPECT_FALSE(AssembleCdb(CommandWithCdb(), twice, cdb));
}

// A data segment the 24-bit length field cannot carry is not sent at all: cut to the field,
// its length would tell the initiator a smaller PDU, and the rest would be read as headers.
TEST(PduStreamTest, ASegmentPastTheLengthFieldIsRefusedNotCut) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The stream writes to fds[0]; the test reads what arrived on fds[1].
  PduStream stream(fds[0]);
  Bhs bhs;
  bhs.Reset(op::kTextResponse, flag::kFinal);
  const std::vector<std::uint8_t> data(kMaxDataSegment + 1u, 'x');
  // Cleared first, so the EMSGSIZE check shows that Send itself set errno.
  errno = 0;
  EXPECT_FALSE(stream.Send(bhs, data.data(), static_cast<std::uint32_t>(data.size())));
  EXPECT_EQ(errno, EMSGSIZE);
  char byte;
  // MSG_DONTWAIT makes recv fail at once instead of blocking when nothing was written.
  EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), -1) << "nothing of it went out";
  // One that fits goes out with its length.
  EXPECT_TRUE(stream.Send(bhs, data.data(), 100));
  // Flushed before reading, so what Send wrote is on the socket.
  EXPECT_TRUE(stream.Flush());
  Bhs got;
  // RecvAll returns an empty string once the whole header has arrived within the bound.
  ASSERT_EQ(
      vandelor::testing::RecvAll(fds[1], got.bytes.data(), kBhsLength, std::chrono::seconds(10)),
      "")
      << "the header sent";
  EXPECT_EQ(got.data_segment_length(), 100u);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace vandelor::iscsi
