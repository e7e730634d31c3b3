// Data commands against real image files: what reaches the file, what comes back, what is
// released, when it is flushed, and what an I/O failure turns into.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "tests/bounded_wait.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

// 8192 blocks of 512 bytes is 4,194,304 bytes. The image and the disk's capacity both use this
// count, so LBA kBlocks is the first block past the end.
constexpr std::uint64_t kBlocks = 8192;  // 4 MiB

// Byte i is seed + 7·i, wrapping at 256. Because 7 is odd, any 256 consecutive bytes are all
// different, so a block that lands at a shifted offset cannot match by chance. Different seeds
// give streams that can be told apart, for example seed 3 gives 3, 10, 17, and so on.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Members are built in declaration order, so the image file exists before OpenDisk opens its path.
// They are destroyed in reverse, so the disk goes before its file. The tests rely on the fresh
// image reading as zeros.
class DiskIo : public ::testing::Test {
 protected:
  TempImage image_{kBlocks * 512};
  DiskHarness disk_{OpenDisk({0, image_.path(), kBlocks})};
};

// ORWRITE leaves each byte the OR of what was there and what was sent.
TEST_F(DiskIo, OrWriteCombinesWithWhatIsThere) {
  // Blocks 1 and 2 hold 0x0F and 0xA0 is sent, so each byte must become 0x0F | 0xA0 = 0xAF. The
  // check of block 3 shows that only the two blocks the CDB named were touched.
  image_.Fill(512, 1024, 0x0F);
  const std::vector<std::uint8_t> sent(1024, 0xA0);
  ASSERT_EQ(disk_.Run(Cdb16(op::kOrWrite16, 1, 2), sent).status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(512, 1024), std::vector<std::uint8_t>(1024, 0xAF));
  EXPECT_EQ(image_.ReadBack(1536, 512), std::vector<std::uint8_t>(512, 0x00));
}

// One row per CDB size, naming the read and write opcodes to use. The write-and-verify rows pair
// with a plain read of the same size.
struct RwForm {
  const char* name;
  std::uint8_t read;
  std::uint8_t write;
  int cdb_size;
};

class DiskReadWrite : public DiskIo, public ::testing::WithParamInterface<RwForm> {
 protected:
  // Builds the CDB in the size the parameter names. The casts narrow the block count to the field
  // each short form has (8 bits for 6-byte, 16 bits for 10-byte), so callers keep counts small, as
  // the 5 used here is. Any size other than 6, 10 or 12 builds a 16-byte CDB.
  std::vector<std::uint8_t> Cdb(bool write, std::uint32_t lba, std::uint32_t blocks) {
    const RwForm& f = GetParam();
    const std::uint8_t opcode = write ? f.write : f.read;
    switch (f.cdb_size) {
      case 6:
        return Cdb6(opcode, lba, static_cast<std::uint8_t>(blocks));
      case 10:
        return Cdb10(opcode, lba, static_cast<std::uint16_t>(blocks));
      case 12:
        return Cdb12(opcode, lba, blocks);
      default:
        return Cdb16(opcode, lba, blocks);
    }
  }
};

// Five blocks at LBA 100 fill offsets 51,200 to 53,759. The read is given exactly 2,560 bytes of
// expected length, so wanted_length and data_in must both come back as the whole 2,560.
TEST_P(DiskReadWrite, WrittenBlocksReachTheFileAndReadBack) {
  const auto data = Pattern(5 * 512, 3);
  ASSERT_EQ(disk_.Run(Cdb(true, 100, 5), data).status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(100 * 512, data.size()), data);
  const ScsiResponse r = disk_.Run(Cdb(false, 100, 5), {}, static_cast<std::uint32_t>(data.size()));
  ASSERT_EQ(r.status, ScsiStatus::kGood);
  EXPECT_EQ(r.wanted_length, data.size());
  EXPECT_EQ(disk_.data_in, data);
  // The blocks around it stay untouched.
  EXPECT_EQ(image_.ReadBack(99 * 512, 512), std::vector<std::uint8_t>(512, 0));
  EXPECT_EQ(image_.ReadBack(105 * 512, 512), std::vector<std::uint8_t>(512, 0));
}

// The name generator turns each row's name into the instance's suffix, so a failure shows which
// CDB form broke.
INSTANTIATE_TEST_SUITE_P(
    Forms, DiskReadWrite,
    ::testing::Values(RwForm{"Six", op::kRead6, op::kWrite6, 6},
                      RwForm{"Ten", op::kRead10, op::kWrite10, 10},
                      RwForm{"Twelve", op::kRead12, op::kWrite12, 12},
                      RwForm{"Sixteen", op::kRead16, op::kWrite16, 16},
                      RwForm{"WriteAndVerify10", op::kRead10, op::kWriteVerify10, 10},
                      RwForm{"WriteAndVerify16", op::kRead16, op::kWriteVerify16, 16}),
    [](const auto& p) { return std::string(p.param.name); });

// The file starts with blocks 0 to 3 holding 'a', so any stray write shows up as 'b' where 'a' is
// expected.
TEST_F(DiskIo, ShortDataOutWritesNothingAndLongDataOutOnlyWhatTheCdbAsks) {
  image_.Fill(0, 4 * 512, 'a');
  const std::vector<std::uint8_t> b(3 * 512, 'b');
  // Two blocks asked and expected, one and a half arrived.
  ScsiResponse r = disk_.Run(Cdb10(op::kWrite10, 0, 2), std::span(b).first(768), 1024);
  EXPECT_EQ(r.status, ScsiStatus::kCheckCondition);
  // Even when the write is refused, wanted_length reports the 1024 bytes the CDB asked for, not
  // the 768 that arrived.
  EXPECT_EQ(r.wanted_length, 1024u);
  EXPECT_EQ(image_.ReadBack(0, 4 * 512), std::vector<std::uint8_t>(4 * 512, 'a'));
  // Two blocks asked, but the initiator expected to send only one: that one is written.
  r = disk_.Run(Cdb10(op::kWrite10, 2, 2), std::span(b).first(512));
  EXPECT_EQ(r.status, ScsiStatus::kGood);
  // wanted_length still reports the CDB's two blocks, while the check of block 3 shows only the
  // one expected block was written.
  EXPECT_EQ(r.wanted_length, 1024u);
  EXPECT_EQ(image_.ReadBack(2 * 512, 512), std::vector<std::uint8_t>(512, 'b'));
  EXPECT_EQ(image_.ReadBack(3 * 512, 512), std::vector<std::uint8_t>(512, 'a'));
  // A block and a half expected: no block is torn, nothing is written.
  r = disk_.Run(Cdb10(op::kWrite10, 0, 2), std::span(b).first(768), 768);
  EXPECT_EQ(r.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(image_.ReadBack(0, 2 * 512), std::vector<std::uint8_t>(2 * 512, 'a'));
  // One block asked, three sent.
  r = disk_.Run(Cdb10(op::kWrite10, 0, 1), b);
  EXPECT_EQ(r.status, ScsiStatus::kGood);
  EXPECT_EQ(r.wanted_length, 512u);
  EXPECT_EQ(image_.ReadBack(0, 512), std::vector<std::uint8_t>(512, 'b'));
  EXPECT_EQ(image_.ReadBack(512, 512), std::vector<std::uint8_t>(512, 'a'));
}

// An expected length of 1000 is not a multiple of the block size. data_in stops at byte 1000, but
// wanted_length still reports the 2048 bytes the CDB asked for.
TEST_F(DiskIo, ReadStopsAtTheExpectedLengthAndReportsTheFullLength) {
  const auto data = Pattern(4 * 512, 9);
  ASSERT_EQ(disk_.Run(Cdb10(op::kWrite10, 10, 4), data).status, ScsiStatus::kGood);
  const ScsiResponse r = disk_.Run(Cdb10(op::kRead10, 10, 4), {}, 1000);
  ASSERT_EQ(r.status, ScsiStatus::kGood);
  EXPECT_EQ(r.wanted_length, 4u * 512);
  EXPECT_EQ(disk_.data_in, std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
}

// Before each command data_in is filled with 0xEE, sometimes longer than the answer (4096 bytes)
// and sometimes shorter (512). Each check shows the buffer resized to exactly the answer. That is
// 1536 bytes for three blocks, and empty for a zero-length read, for LBA 8192 (the first past the
// end), for TEST UNIT READY and for another LUN.
TEST_F(DiskIo, DataInHoldsExactlyTheAnswerWhateverTheBufferHeldBefore) {
  const auto data = Pattern(3 * 512, 40);
  ASSERT_EQ(disk_.Run(Cdb10(op::kWrite10, 4, 3), data).status, ScsiStatus::kGood);
  disk_.data_in.assign(8 * 512, 0xEE);
  ASSERT_EQ(disk_.Run(Cdb10(op::kRead10, 4, 3), {}, 3 * 512).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.data_in, data);
  disk_.data_in.assign(512, 0xEE);
  ASSERT_EQ(disk_.Run(Cdb16(op::kRead16, 4, 3), {}, 3 * 512).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.data_in, data);
  ASSERT_EQ(disk_.Run(Cdb10(op::kRead10, 4, 0)).status, ScsiStatus::kGood);
  EXPECT_TRUE(disk_.data_in.empty());
  disk_.data_in.assign(512, 0xEE);
  EXPECT_EQ(disk_.Run(Cdb10(op::kRead10, kBlocks, 1), {}, 512).status, ScsiStatus::kCheckCondition);
  EXPECT_TRUE(disk_.data_in.empty());
  disk_.data_in.assign(512, 0xEE);
  ASSERT_EQ(disk_.Run({op::kTestUnitReady, 0, 0, 0, 0, 0}).status, ScsiStatus::kGood);
  EXPECT_TRUE(disk_.data_in.empty());
  disk_.data_in.assign(512, 0xEE);
  EXPECT_EQ(disk_.Run(Cdb10(op::kRead10, 0, 1), {}, 512, 1, 7).status,
            ScsiStatus::kCheckCondition);  // another LUN
  EXPECT_TRUE(disk_.data_in.empty());
}

// 0x02 in byte 1 sets BYTCHK, so the sent data is compared with the blocks.
TEST_F(DiskIo, VerifyComparesAndReportsTheFirstMiscomparingByte) {
  auto data = Pattern(3 * 512, 1);
  ASSERT_EQ(disk_.Run(Cdb10(op::kWrite10, 7, 3), data).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.Run(Cdb10(op::kVerify10, 7, 3, 0x02), data).status, ScsiStatus::kGood);
  // Flipping byte 1000 of the three-block range (block 1, byte 488) makes offset 1000 the first
  // miscompare. The sense information field must report it, with the VALID bit (0x80 of sense byte
  // 0) set, for all three CDB sizes.
  data[1000] ^= 0xFF;
  for (const auto& cdb : {Cdb10(op::kVerify10, 7, 3, 0x02), Cdb12(op::kVerify12, 7, 3, 0x02),
                          Cdb16(op::kVerify16, 7, 3, 0x02)}) {
    const ScsiResponse r = disk_.Run(cdb, data);
    ASSERT_EQ(r.status, ScsiStatus::kCheckCondition);
    EXPECT_EQ(SenseKey(r), sense_key::kMiscompare);
    EXPECT_EQ(SenseCode(r), asc::kMiscompareDuringVerify);
    EXPECT_EQ(r.sense[0] & 0x80, 0x80);
    EXPECT_EQ(SenseInformation(r), 1000u);
  }
  // Without BYTCHK the data is not compared.
  EXPECT_EQ(disk_.Run(Cdb10(op::kVerify10, 7, 3)).status, ScsiStatus::kGood);
  // BYTCHK 11b: one block sent, every block must match it.
  const std::vector<std::uint8_t> same(512, 0x42);
  // Here 0x06 asks for BYTCHK 11b across blocks 20 to 23.
  image_.Fill(20 * 512, 4 * 512, 0x42);
  EXPECT_EQ(disk_.Run(Cdb10(op::kVerify10, 20, 4, 0x06), same).status, ScsiStatus::kGood);
  // The changed byte is byte 17 of block 22. The expected information is 17, not 1041 (2·512 +
  // 17), because every block is compared against the one block that was sent.
  image_.Fill(22 * 512 + 17, 1, 0x43);
  const ScsiResponse r = disk_.Run(Cdb10(op::kVerify10, 20, 4, 0x06), same);
  EXPECT_EQ(SenseKey(r), sense_key::kMiscompare);
  EXPECT_EQ(SenseInformation(r), 17u);
}

// COMPARE AND WRITE takes twice the blocks in data out: first the data to compare, then the data
// to write. Here that is 1024 + 1024 bytes for two blocks.
TEST_F(DiskIo, CompareAndWriteWritesOnlyWhenTheCompareDataMatches) {
  const auto old_data = Pattern(2 * 512, 5);
  const auto new_data = Pattern(2 * 512, 77);
  ASSERT_EQ(disk_.Run(Cdb10(op::kWrite10, 50, 2), old_data).status, ScsiStatus::kGood);

  std::vector<std::uint8_t> out = old_data;
  out.insert(out.end(), new_data.begin(), new_data.end());
  // Byte 600 falls in the compare half, so the miscompare is reported at 600 and the old blocks
  // stay in place.
  out[600] ^= 1;
  ScsiResponse r = disk_.Run(CompareAndWriteCdb(50, 2), out);
  ASSERT_EQ(r.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(SenseKey(r), sense_key::kMiscompare);
  EXPECT_EQ(SenseInformation(r), 600u);
  EXPECT_EQ(image_.ReadBack(50 * 512, 1024), old_data);

  // Undoing the flip makes the compare match. The rerun also sets 0x08 (FUA), and wanted_length
  // covers the whole 2048 bytes of data out.
  out[600] ^= 1;
  r = disk_.Run(CompareAndWriteCdb(50, 2, 0x08), out);
  EXPECT_EQ(r.status, ScsiStatus::kGood);
  EXPECT_EQ(r.wanted_length, 2048u);
  EXPECT_EQ(image_.ReadBack(50 * 512, 1024), new_data);
}

TEST_F(DiskIo, UnmapPunchesHolesThatReadAsZerosAndShowInLbaStatus) {
  const auto data = Pattern(256 * 512, 11);
  // The flush comes before the allocation is measured, so the 256 written blocks are counted as
  // allocated.
  ASSERT_EQ(disk_.Run(Cdb10(op::kWrite10, 0, 256), data).status, ScsiStatus::kGood);
  ASSERT_EQ(disk_.Run(Cdb10(op::kSyncCache10, 0, 0)).status, ScsiStatus::kGood);
  const std::uint64_t before = image_.AllocatedBytes();
  ASSERT_GE(before, 256u * 512);

  // The UNMAP parameter list is an 8-byte header and two 16-byte descriptors. The data length
  // (list size − 2 = 38) goes at bytes 0–1 and the descriptor length (32) at bytes 2–3. Descriptor
  // one releases 64 blocks at LBA 64, and descriptor two releases 32 blocks at LBA 192, for 96
  // blocks in all.
  std::vector<std::uint8_t> list(8 + 2 * 16, 0);
  Put16(&list[0], static_cast<std::uint32_t>(list.size() - 2));
  Put16(&list[2], 32);
  Put64(&list[8], 64);
  Put32(&list[16], 64);
  Put64(&list[24], 192);
  Put32(&list[32], 32);
  std::vector<std::uint8_t> cdb = Cdb10(op::kUnmap, 0, static_cast<std::uint16_t>(list.size()));
  ASSERT_EQ(disk_.Run(cdb, list).status, ScsiStatus::kGood);

  EXPECT_LE(image_.AllocatedBytes(), before - 96u * 512);
  ASSERT_EQ(disk_.Run(Cdb10(op::kRead10, 64, 64), {}, 64 * 512).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.data_in, std::vector<std::uint8_t>(64 * 512, 0));
  // Blocks 60 to 63 lie just before the first hole and must keep their pattern.
  ASSERT_EQ(disk_.Run(Cdb10(op::kRead10, 60, 4), {}, 4 * 512).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.data_in,
            std::vector<std::uint8_t>(data.begin() + 60 * 512, data.begin() + 64 * 512));

  // Service action 0x12 asks for LBA status, with room for a header and eight 16-byte descriptors
  // (136 bytes). Each descriptor holds an 8-byte LBA, a 4-byte block count and, at byte 12, the
  // status: 0 for mapped and 1 for released.
  ASSERT_EQ(disk_.Run(Cdb16(op::kServiceActionIn16, 0, 8 + 16 * 8, 0x12)).status,
            ScsiStatus::kGood);
  const auto& d = disk_.data_in;
  ASSERT_GE(d.size(), 8u + 4 * 16);
  auto descriptor = [&](int i) {
    const std::size_t at = 8 + 16 * static_cast<std::size_t>(i);
    return std::tuple(Get64(std::span(d), at), Get32(std::span(d), at + 8), d[at + 12]);
  };
  // The extents must alternate as written and unmapped: 0–63 mapped, 64–127 released, 128–191
  // mapped, 192–223 released.
  EXPECT_EQ(descriptor(0), std::tuple(0ull, 64u, std::uint8_t{0}));
  EXPECT_EQ(descriptor(1), std::tuple(64ull, 64u, std::uint8_t{1}));
  EXPECT_EQ(descriptor(2), std::tuple(128ull, 64u, std::uint8_t{0}));
  EXPECT_EQ(descriptor(3), std::tuple(192ull, 32u, std::uint8_t{1}));

  // Asked from inside a hole, the first descriptor starts at the asked LBA.
  ASSERT_EQ(disk_.Run(Cdb16(op::kServiceActionIn16, 70, 24, 0x12)).status, ScsiStatus::kGood);
  // 24 bytes is the header plus one descriptor. Starting at LBA 70 inside the hole 64–127, it
  // reports 128 − 70 = 58 released blocks.
  ASSERT_EQ(disk_.data_in.size(), 24u);
  EXPECT_EQ(Get64(std::span(disk_.data_in), 8), 70u);
  EXPECT_EQ(Get32(std::span(disk_.data_in), 16), 58u);
  EXPECT_EQ(disk_.data_in[20], 1);
}

// The first descriptor (32 blocks at LBA 0) is valid. The second starts at the last block and asks
// for two, running one past the end. The whole command must fail with LBA out of range, and the
// first descriptor's blocks must still read 'x'.
TEST_F(DiskIo, UnmapChecksEveryDescriptorBeforeReleasingAnything) {
  image_.Fill(0, 64 * 512, 'x');
  std::vector<std::uint8_t> list(8 + 2 * 16, 0);
  Put16(&list[2], 32);
  Put64(&list[8], 0);
  Put32(&list[16], 32);
  Put64(&list[24], kBlocks - 1);
  Put32(&list[32], 2);
  const auto cdb = Cdb10(op::kUnmap, 0, static_cast<std::uint16_t>(list.size()));
  ScsiResponse r = disk_.Run(cdb, list);
  EXPECT_EQ(SenseCode(r), asc::kLbaOutOfRange);
  EXPECT_EQ(image_.ReadBack(0, 64 * 512), std::vector<std::uint8_t>(64 * 512, 'x'));

  // Each within the limit, together past it (on a sparse image large enough for both).
  TempImage large(std::uint64_t{2} * kMaxUnmapBlocks * 512, "large.img");
  large.Fill(0, 64 * 512, 'x');
  DiskHarness disk(OpenDisk({0, large.path(), 2ull * kMaxUnmapBlocks}));
  // 32 + (kMaxUnmapBlocks − 31) is one block over the limit, so it is refused as an invalid field
  // and nothing is released. One block fewer totals exactly kMaxUnmapBlocks and is accepted.
  // Blocks 32 to 63 keep 'x' because the second descriptor starts at LBA 64.
  Put64(&list[24], 64);
  Put32(&list[32], kMaxUnmapBlocks - 31);
  r = disk.Run(cdb, list);
  EXPECT_EQ(SenseCode(r), asc::kInvalidFieldInParameterList);
  EXPECT_EQ(large.ReadBack(0, 64 * 512), std::vector<std::uint8_t>(64 * 512, 'x'));
  Put32(&list[32], kMaxUnmapBlocks - 32);
  EXPECT_EQ(disk.Run(cdb, list).status, ScsiStatus::kGood);
  EXPECT_EQ(large.ReadBack(0, 32 * 512), std::vector<std::uint8_t>(32 * 512, 0));
  EXPECT_EQ(large.ReadBack(32 * 512, 32 * 512), std::vector<std::uint8_t>(32 * 512, 'x'));
}

TEST_F(DiskIo, WriteSameRepeatsTheBlockOrReleasesZerosWhenAskedToUnmap) {
  const auto block = Pattern(512, 200);
  // One block repeated 2500 times from LBA 30 fills blocks 30 to 2529. Each copy is compared in
  // place, and block 2530 must stay zero.
  ASSERT_EQ(disk_.Run(Cdb10(op::kWriteSame10, 30, 2500), block).status, ScsiStatus::kGood);
  const auto file = image_.ReadBack(30 * 512, 2500 * 512);
  for (std::size_t i = 0; i < 2500; ++i) {
    ASSERT_TRUE(std::equal(block.begin(), block.end(), file.begin() + i * 512)) << i;
  }
  EXPECT_EQ(image_.ReadBack(2530 * 512, 512), std::vector<std::uint8_t>(512, 0));

  // UNMAP with a nonzero pattern still writes the pattern: released blocks would read zeros.
  ASSERT_EQ(disk_.Run(Cdb16(op::kWriteSame16, 0, 8, 0x08), block).status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(7 * 512, 512), block);

  // Flushing first makes the allocated size a fair baseline. WRITE SAME of zeros with UNMAP (0x08)
  // over 1024 blocks at LBA 512 must then drop the allocation by at least 1024·512 bytes.
  ASSERT_EQ(disk_.Run(Cdb10(op::kSyncCache10, 0, 0)).status, ScsiStatus::kGood);
  const std::uint64_t before = image_.AllocatedBytes();
  const std::vector<std::uint8_t> zeros(512, 0);
  ASSERT_EQ(disk_.Run(Cdb10(op::kWriteSame10, 512, 1024, 0x08), zeros).status, ScsiStatus::kGood);
  EXPECT_LE(image_.AllocatedBytes(), before - 1024u * 512);
  ASSERT_EQ(disk_.Run(Cdb16(op::kWriteSame16, 0, 16, 0x09)).status, ScsiStatus::kGood);  // NDOB
  EXPECT_EQ(image_.ReadBack(0, 16 * 512), std::vector<std::uint8_t>(16 * 512, 0));
}

// Both a zero-length prefetch at LBA 0 and the single last block are answered CONDITION MET rather
// than GOOD.
TEST_F(DiskIo, PrefetchReportsConditionMetForWhatFitsTheCache) {
  EXPECT_EQ(disk_.Run(Cdb10(op::kPrefetch10, 0, 0)).status, ScsiStatus::kConditionMet);
  EXPECT_EQ(disk_.Run(Cdb16(op::kPrefetch16, kBlocks - 1, 1)).status, ScsiStatus::kConditionMet);
}

// Passes through to a real image, counting flushes and failing on request.
class FaultyImage final : public BlockImage {
 public:
  // Each write, flush and deallocation appends W, S or D to log, in the order the disk calls them.
  // A nonzero error field is returned in place of the real call, and deallocation shares
  // write_error with writes. Reads are not logged.
  explicit FaultyImage(const std::string& path) : real_(OpenBlockImage(path)) {}

  std::uint64_t SizeBytes() const override { return real_->SizeBytes(); }
  const std::string& Identity() const override { return real_->Identity(); }
  std::uint32_t AllocationUnit() const override { return real_->AllocationUnit(); }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override {
    return read_error ? read_error : real_->ReadAt(b, o);
  }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    log += 'W';
    return write_error ? write_error : real_->WriteAt(b, o);
  }
  int Sync() override {
    log += 'S';
    return sync_error ? sync_error : real_->Sync();
  }
  int Deallocate(std::uint64_t o, std::uint64_t l) override {
    log += 'D';
    return write_error ? write_error : real_->Deallocate(o, l);
  }
  bool Extent(std::uint64_t o, std::uint64_t l, bool& a, std::uint64_t& e) override {
    return real_->Extent(o, l, a, e);
  }
  void Prefetch(std::uint64_t o, std::uint64_t l) override { real_->Prefetch(o, l); }

  int read_error = 0;
  int write_error = 0;
  int sync_error = 0;
  std::string log;

 private:
  std::unique_ptr<BlockImage> real_;
};

class DiskFaults : public ::testing::Test {
 protected:
  // faulty_ keeps a plain pointer to the image before its ownership moves into the disk, and it
  // stays valid while disk_ lives. Declaration order destroys disk_ before image_.
  DiskFaults() {
    auto faulty = std::make_unique<FaultyImage>(image_.path());
    faulty_ = faulty.get();
    disk_ = std::make_unique<DiskHarness>(MakeDisk({0, image_.path(), kBlocks}, std::move(faulty)));
  }
  TempImage image_{kBlocks * 512};
  FaultyImage* faulty_ = nullptr;
  std::unique_ptr<DiskHarness> disk_;
};

TEST_F(DiskFaults, FuaWriteAndVerifyAndSynchronizeCacheFlushBeforeAnswering) {
  const std::vector<std::uint8_t> block(512, 1);
  struct Case {
    std::vector<std::uint8_t> cdb;
    std::size_t out;
    const char* log;
  };
  // The expected log per command: a plain write flushes nothing. FUA (0x08 in byte 1) and WRITE
  // AND VERIFY flush after the write. SYNCHRONIZE CACHE only flushes. START STOP UNIT flushes
  // unless byte 4 carries 0x04.
  const Case cases[] = {
      {Cdb10(op::kWrite10, 0, 1), 512, "W"},
      {Cdb10(op::kWrite10, 0, 1, 0x08), 512, "WS"},
      {Cdb12(op::kWrite12, 0, 1, 0x08), 512, "WS"},
      {Cdb16(op::kWrite16, 0, 1, 0x08), 512, "WS"},
      {Cdb6(op::kWrite6, 0, 1), 512, "W"},
      {Cdb10(op::kWriteVerify10, 0, 1), 512, "WS"},
      {Cdb10(op::kSyncCache10, 0, 0), 0, "S"},
      {Cdb16(op::kSyncCache16, 0, 0), 0, "S"},
      {{op::kStartStopUnit, 0, 0, 0, 0x00, 0}, 0, "S"},
      {{op::kStartStopUnit, 0, 0, 0, 0x04, 0}, 0, ""},  // NO_FLUSH
  };
  for (const Case& c : cases) {
    // The log is cleared per case so each row sees only its own calls. A failure prints the opcode
    // in hex.
    faulty_->log.clear();
    EXPECT_EQ(disk_->Run(c.cdb, std::span(block).first(c.out)).status, ScsiStatus::kGood);
    EXPECT_EQ(faulty_->log, c.log) << std::hex << int(c.cdb[0]);
  }
}

TEST_F(DiskFaults, IoErrorsBecomeMediumErrorsNeverGood) {
  const std::vector<std::uint8_t> block(512, 1);
  faulty_->write_error = EIO;
  ScsiResponse r = disk_->Run(Cdb10(op::kWrite10, 0, 1), block);
  EXPECT_EQ(SenseKey(r), sense_key::kMediumError);
  EXPECT_EQ(SenseCode(r), asc::kWriteError);
  // WRITE SAME goes through the same write path, so the injected EIO also turns into a write error
  // there.
  r = disk_->Run(Cdb10(op::kWriteSame10, 0, 4), block);
  EXPECT_EQ(SenseCode(r), asc::kWriteError);
  struct Refusal {
    int error;
    std::uint16_t code;
  };
  // Disk full, and an image that became read-only while served: the medium refuses, it is
  // not failing.
  for (const Refusal& c :
       {Refusal{ENOSPC, asc::kSpaceAllocationFailedWriteProtect},
        Refusal{EDQUOT, asc::kSpaceAllocationFailedWriteProtect},
        Refusal{EROFS, asc::kWriteProtected}, Refusal{EPERM, asc::kWriteProtected},
        Refusal{EACCES, asc::kWriteProtected}}) {
    // Each errno is set in turn: ENOSPC and EDQUOT answer space allocation failed, while EROFS,
    // EPERM and EACCES answer write protected, all under DATA PROTECT.
    faulty_->write_error = c.error;
    r = disk_->Run(Cdb10(op::kWrite10, 0, 1), block);
    EXPECT_EQ(SenseKey(r), sense_key::kDataProtect) << c.error;
    EXPECT_EQ(SenseCode(r), c.code) << c.error;
  }
  faulty_->write_error = 0;

  faulty_->sync_error = EIO;
  // The write itself succeeds, but the flush FUA demands fails, and that is still answered as a
  // write error.
  r = disk_->Run(Cdb10(op::kWrite10, 0, 1, 0x08), block);
  EXPECT_EQ(SenseCode(r), asc::kWriteError);
  r = disk_->Run(Cdb10(op::kSyncCache10, 0, 0));
  EXPECT_EQ(SenseKey(r), sense_key::kMediumError);
  faulty_->sync_error = 0;

  faulty_->read_error = EIO;
  r = disk_->Run(Cdb10(op::kRead10, 0, 2), {}, 1024);
  EXPECT_EQ(SenseKey(r), sense_key::kMediumError);
  EXPECT_EQ(SenseCode(r), asc::kUnrecoveredReadError);
  EXPECT_TRUE(disk_->data_in.empty());
  // One block of COMPARE AND WRITE is 512 compare bytes and 512 write bytes. With reads failing,
  // the compare cannot read the block, so the answer is a read error rather than a miscompare or a
  // write error.
  std::vector<std::uint8_t> caw(1024, 0);
  r = disk_->Run(CompareAndWriteCdb(0, 1), caw);
  EXPECT_EQ(SenseCode(r), asc::kUnrecoveredReadError);
}

// Plain writers hammer their own blocks while COMPARE AND WRITE callers increment a shared
// counter block: no increment may be lost, which holds only if nothing slips between a
// compare and its write.
TEST_F(DiskIo, CompareAndWriteIsAtomicAgainstConcurrentWriters) {
  constexpr int kIncrementers = 4;
  constexpr int kIncrements = 150;
  constexpr std::uint32_t kCounterLba = 1000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> write_failures{0};
  // Two writers loop over their own 16 blocks, at LBAs 2000 and 2016, each from its own nexus,
  // until stop is set. They keep writes in flight for as long as the incrementers run.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::uint8_t> data_in;
      const auto data = Pattern(16 * 512, static_cast<std::uint8_t>(w));
      const auto cdb = Cdb10(op::kWrite10, static_cast<std::uint32_t>(2000 + 16 * w), 16);
      while (!stop.load()) {
        ScsiRequest q;
        q.nexus = 10 + static_cast<NexusId>(w);
        q.cdb = cdb;
        q.expected_length = static_cast<std::uint32_t>(data.size());
        q.write = true;
        q.data_out = data;
        if (disk_.lun().ExecuteAndWait(q, data_in).status != ScsiStatus::kGood) ++write_failures;
      }
    });
  }
  std::atomic<int> caw_errors{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> incrementers;
  for (int t = 0; t < kIncrementers; ++t) {
    incrementers.emplace_back([&, t] {
      // The destructor counts the thread as finished on every way out, early returns included, so
      // the bounded wait below sees each thread end.
      struct Finished {
        std::atomic<int>& count;
        ~Finished() { ++count; }
      } finish{finished};
      std::vector<std::uint8_t> data_in;
      const auto read_cdb = Cdb10(op::kRead10, kCounterLba, 1);
      const auto caw_cdb = CompareAndWriteCdb(kCounterLba, 1);
      // Each round reads the counter block and asks COMPARE AND WRITE to replace it with the value
      // plus one. A miscompare means another incrementer got there first, so the thread reads
      // again without counting. Any other failure is recorded and ends the thread.
      for (int done = 0; done < kIncrements;) {
        ScsiRequest read;
        read.nexus = 100 + static_cast<NexusId>(t);
        read.cdb = read_cdb;
        read.expected_length = 512;
        read.read = true;
        if (disk_.lun().ExecuteAndWait(read, data_in).status != ScsiStatus::kGood) {
          ++caw_errors;
          return;
        }
        std::vector<std::uint8_t> out(data_in.begin(), data_in.end());
        // The counter is read and written with the same helper at byte 0, so its byte order does
        // not matter. It starts at zero because the fresh image reads as zeros.
        std::uint32_t value = Get32(std::span(out), 0);
        // The first half stays as what was read, for the compare. The second half is a copy of it
        // with only the counter bumped.
        out.resize(1024);
        std::copy(out.begin(), out.begin() + 512, out.begin() + 512);
        Put32(&out[512], value + 1);
        ScsiRequest caw;
        caw.nexus = read.nexus;
        caw.cdb = caw_cdb;
        caw.expected_length = 1024;
        caw.write = true;
        caw.data_out = out;
        const ScsiResponse r = disk_.lun().ExecuteAndWait(caw, data_in);
        if (r.status == ScsiStatus::kGood) {
          ++done;
        } else if (SenseKey(r) != sense_key::kMiscompare) {
          ++caw_errors;
          return;
        }
      }
    });
  }
  // A lock the disk never gives back would keep these threads, and the joins, for good.
  if (!vandelor::testing::WaitUntil([&] { return finished == kIncrementers; },
                                    std::chrono::seconds(60))) {
    vandelor::testing::FailAndEnd("the COMPARE AND WRITE threads did not finish within 60 s");
  }
  // Incrementers are joined before stop is set, so the writers keep competing for the whole run.
  // With four threads and 150 increments each, the counter must end at 600, and each writer's
  // blocks must hold its own pattern.
  for (auto& t : incrementers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(caw_errors.load(), 0);
  EXPECT_EQ(write_failures.load(), 0);
  const auto counter = image_.ReadBack(kCounterLba * 512, 4);
  EXPECT_EQ(Get32(std::span(counter), 0), std::uint32_t{kIncrementers * kIncrements});
  EXPECT_EQ(image_.ReadBack(2000 * 512, 16 * 512), Pattern(16 * 512, 0));
  EXPECT_EQ(image_.ReadBack(2016 * 512, 16 * 512), Pattern(16 * 512, 1));
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing

namespace vandelor::iscsi::scsi::testing {
namespace {

// A loop device over a temporary file: the disk on a real block device. Needs root and a
// free loop device; skipped where the machine has neither.
class LoopDevice {
 public:
  // Runs losetup under timeout (30 s, then a kill 5 s later) to attach the file to a free loop
  // device and print its path. The first output line, with trailing newlines and spaces trimmed,
  // becomes the path. A failed command leaves the path empty, and empty means there is no device.
  explicit LoopDevice(const std::string& backing) {
    const std::string command = "timeout -k 5 30 losetup -f --show " + backing + " 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof(line), p) != nullptr) {
        path_ = line;
        while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
      }
      if (::pclose(p) != 0) path_.clear();
    }
  }
  // The device is detached only if one was attached. Copying is deleted so the detach runs exactly
  // once.
  ~LoopDevice() {
    if (!path_.empty())
      std::system(("timeout -k 5 30 losetup -d " + path_ + " 2>/dev/null").c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 16 << 20 is 16,777,216 bytes, or 32,768 sectors. Asking for 32,769 must throw, with a message
// naming both the sector count and the byte size.
TEST(DiskBlockDevice, ServesReadsWritesAndUnmapOnALoopDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  TempImage backing(16 << 20);
  LoopDevice loop(backing.path());
  if (loop.path().empty()) GTEST_SKIP() << "no loop device available";

  try {
    OpenDisk({0, loop.path(), 32769});
    ADD_FAILURE() << "a capacity past the device was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "capacity 32769 sectors is larger than the image (16777216 bytes)");
  }
  DiskHarness disk(OpenDisk({0, loop.path(), 32768}));
  const auto data = Pattern(64 * 512, 21);
  // The last 64 blocks (32,704 to 32,767) are written with FUA, then read back both through the
  // disk and straight from the backing file.
  ASSERT_EQ(disk.Run(Cdb16(op::kWrite16, 32768 - 64, 64, 0x08), data).status, ScsiStatus::kGood);
  ASSERT_EQ(disk.Run(Cdb16(op::kRead16, 32768 - 64, 64), {}, 64 * 512).status, ScsiStatus::kGood);
  EXPECT_EQ(disk.data_in, data);
  EXPECT_EQ(backing.ReadBack((32768 - 64) * 512, data.size()), data);

  // One descriptor releases the first 40 of those 64 blocks. They must then read as zeros, while
  // the other 24 keep the pattern.
  std::vector<std::uint8_t> list(8 + 16, 0);
  Put16(&list[2], 16);
  Put64(&list[8], 32768 - 64);
  Put32(&list[16], 40);
  ASSERT_EQ(disk.Run(Cdb10(op::kUnmap, 0, static_cast<std::uint16_t>(list.size())), list).status,
            ScsiStatus::kGood);
  ASSERT_EQ(disk.Run(Cdb16(op::kRead16, 32768 - 64, 64), {}, 64 * 512).status, ScsiStatus::kGood);
  EXPECT_EQ(std::vector<std::uint8_t>(disk.data_in.begin(), disk.data_in.begin() + 40 * 512),
            std::vector<std::uint8_t>(40 * 512, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(disk.data_in.begin() + 40 * 512, disk.data_in.end()),
            std::vector<std::uint8_t>(data.begin() + 40 * 512, data.end()));
  // A block device cannot tell holes: everything is reported mapped.
  ASSERT_EQ(disk.Run(Cdb16(op::kServiceActionIn16, 0, 24, 0x12)).status, ScsiStatus::kGood);
  // A single descriptor covers all 32,768 blocks with status 0 (mapped).
  EXPECT_EQ(Get32(std::span(disk.data_in), 16), 32768u);
  EXPECT_EQ(disk.data_in[20], 0);
}

TEST(DiskBlockDevice, ADeviceMadeReadOnlyWhileServedRefusesWritesAsWriteProtected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  // 1 MiB is 2048 sectors. The first write shows the device works before it is made read-only. The
  // device is set back to read-write right after the refused write, before the checks, so it is
  // writable again when the loop is detached.
  TempImage backing(1 << 20);
  LoopDevice loop(backing.path());
  if (loop.path().empty()) GTEST_SKIP() << "no loop device available";
  DiskHarness disk(OpenDisk({0, loop.path(), 2048}));
  const std::vector<std::uint8_t> block(512, 7);
  ASSERT_EQ(disk.Run(Cdb10(op::kWrite10, 0, 1), block).status, ScsiStatus::kGood);
  ASSERT_EQ(std::system(("blockdev --setro " + loop.path()).c_str()), 0);
  const ScsiResponse r = disk.Run(Cdb10(op::kWrite10, 1, 1), block);
  std::system(("blockdev --setrw " + loop.path()).c_str());
  EXPECT_EQ(SenseKey(r), sense_key::kDataProtect);
  EXPECT_EQ(SenseCode(r), asc::kWriteProtected);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
