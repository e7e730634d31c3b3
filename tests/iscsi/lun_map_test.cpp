// Hosts' LUN maps over logical units they share: routing by LUN number, REPORT LUNS, the
// unit attentions of a changed list, and persistent reservations seen from several hosts.
#include "iscsi/scsi/lun_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/reservations.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi {
namespace {

using scsi::testing::TempImage;

// Initiator ports as the transport names them: through target t1, and through t2.
constexpr char kPortA[] = "iqn.node-a,i,0x800000000001|t1,t,0x0001";
constexpr char kPortB[] = "iqn.node-b,i,0x800000000001|t1,t,0x0001";
constexpr char kPortC[] = "iqn.node-c,i,0x800000000001|t1,t,0x0001";
constexpr char kPortAViaT2[] = "iqn.node-a,i,0x800000000001|t2,t,0x0001";

struct Reply {
  ScsiResponse response;
  std::vector<std::uint8_t> data;
  std::uint16_t code() const {
    return response.sense_length == 0
               ? 0
               : static_cast<std::uint16_t>(response.sense[12] << 8 | response.sense[13]);
  }
};

Reply Send(Lun& lun, NexusId nexus, std::uint64_t number, std::vector<std::uint8_t> cdb,
           std::vector<std::uint8_t> out = {}) {
  ScsiRequest q;
  q.nexus = nexus;
  q.lun = number;
  q.cdb = cdb;
  q.expected_length = out.empty() ? 4096 : static_cast<std::uint32_t>(out.size());
  q.read = out.empty();
  q.write = !out.empty();
  q.data_out = out;
  Reply r;
  r.response = lun.ExecuteAndWait(q, r.data);
  return r;
}

std::vector<std::uint8_t> ReportLuns() {
  return {scsi::op::kReportLuns, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
}
std::vector<std::uint8_t> TestUnitReady() {
  return {0, 0, 0, 0, 0, 0};
}
std::vector<std::uint8_t> Write10() {
  return {scsi::op::kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
}

std::vector<std::uint64_t> Listed(const Reply& r) {
  std::vector<std::uint64_t> ids;
  for (std::size_t at = 8; at + 8 <= r.data.size(); at += 8) {
    ids.push_back(static_cast<std::uint64_t>(r.data[at] & 0x3F) << 8 | r.data[at + 1]);
  }
  return ids;
}

Reply Prout(Lun& lun, NexusId nexus, std::uint64_t number, std::uint8_t action, std::uint8_t type,
            std::uint64_t key, std::uint64_t action_key) {
  std::vector<std::uint8_t> cdb(10, 0);
  cdb[0] = scsi::op::kPersistentReserveOut;
  cdb[1] = action;
  cdb[2] = type;
  cdb[8] = 24;
  std::vector<std::uint8_t> list(24, 0);
  for (int i = 0; i < 8; ++i) {
    list[i] = static_cast<std::uint8_t>(key >> (56 - 8 * i));
    list[8 + i] = static_cast<std::uint8_t>(action_key >> (56 - 8 * i));
  }
  return Send(lun, nexus, number, cdb, list);
}

class LunMapTest : public ::testing::Test {
 protected:
  LunMapTest()
      : shared_(OpenDisk({0, shared_image_.path(), 64})),
        own_(OpenDisk({1, own_image_.path(), 64})),
        a_({{0, shared_, 0}, {1, own_, 1}}),
        b_({{4, shared_, 0}}),
        c_({{0, shared_, 0}}),
        a_via_t2_({{0, shared_, 0}}) {
    a_.NexusLoggedIn(1, kPortA);
    b_.NexusLoggedIn(2, kPortB);
    c_.NexusLoggedIn(3, kPortC);
    a_via_t2_.NexusLoggedIn(4, kPortAViaT2);
    // The power-on unit attentions, once per LUN.
    for (auto [map, nexus, lun] :
         {std::tuple{&a_, 1, 0}, {&a_, 1, 1}, {&b_, 2, 4}, {&c_, 3, 0}, {&a_via_t2_, 4, 0}}) {
      EXPECT_EQ(Send(*map, nexus, lun, TestUnitReady()).code(), scsi::asc::kPowerOnOrReset);
    }
  }

  TempImage shared_image_{1 << 20};
  TempImage own_image_{1 << 20, "own.img"};
  std::shared_ptr<Lun> shared_, own_;
  LunMap a_, b_, c_, a_via_t2_;
};

TEST_F(LunMapTest, EachHostSeesExactlyItsLuns) {
  EXPECT_EQ(Listed(Send(a_, 1, 0, ReportLuns())), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(Listed(Send(b_, 2, 4, ReportLuns())), (std::vector<std::uint64_t>{4}));
  // From a LUN the host does not see as well: REPORT LUNS answers for the whole map.
  EXPECT_EQ(Listed(Send(b_, 2, 9, ReportLuns())), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(Send(b_, 2, 0, TestUnitReady()).code(), scsi::asc::kLogicalUnitNotSupported);
  EXPECT_EQ(Send(a_, 1, 1, TestUnitReady()).code(), 0);
  // INQUIRY of a LUN not there: no device (peripheral qualifier 3).
  const Reply inquiry = Send(b_, 2, 1, {scsi::op::kInquiry, 0, 0, 0, 96, 0});
  ASSERT_FALSE(inquiry.data.empty());
  EXPECT_EQ(inquiry.data[0], 0x7F);
}

TEST_F(LunMapTest, HostsSharingAUnitShareItsReservations) {
  using namespace scsi;
  // A and B register, A reserves Write Exclusive - Registrants Only.
  EXPECT_EQ(Prout(a_, 1, 0, prout::kRegister, 0, 0, 0xA).response.status, ScsiStatus::kGood);
  EXPECT_EQ(Prout(b_, 2, 4, prout::kRegister, 0, 0, 0xB).response.status, ScsiStatus::kGood);
  EXPECT_EQ(Prout(a_, 1, 0, prout::kReserve, pr_type::kWriteExclusiveRegistrantsOnly, 0xA, 0)
                .response.status,
            ScsiStatus::kGood);
  const std::vector<std::uint8_t> block(512, 0x11);
  // C is not registered: its write conflicts; B's goes through, under its own LUN number.
  EXPECT_EQ(Send(c_, 3, 0, Write10(), block).response.status, ScsiStatus::kReservationConflict);
  EXPECT_EQ(Send(b_, 2, 4, Write10(), block).response.status, ScsiStatus::kGood);
  // The same initiator through another target is another nexus, not registered.
  EXPECT_EQ(Send(a_via_t2_, 4, 0, Write10(), block).response.status,
            ScsiStatus::kReservationConflict);
  // B preempts A: A's next command hears of it.
  EXPECT_EQ(Prout(b_, 2, 4, prout::kPreempt, pr_type::kWriteExclusiveRegistrantsOnly, 0xB, 0xA)
                .response.status,
            ScsiStatus::kGood);
  EXPECT_EQ(Send(a_, 1, 0, TestUnitReady()).code(), asc::kRegistrationsPreempted);
  EXPECT_EQ(Send(a_, 1, 0, Write10(), block).response.status, ScsiStatus::kReservationConflict);
}

TEST_F(LunMapTest, AChangedListIsToldOnceAndResetsStayOnTheirLun) {
  // LUN 1 taken away, LUN 2 added: A hears REPORTED LUNS DATA HAS CHANGED once.
  EXPECT_TRUE(a_.Replace({{0, shared_, 0}, {2, own_, 1}}));
  EXPECT_FALSE(a_.Replace({{0, shared_, 0}, {2, own_, 1}}));
  EXPECT_EQ(Send(a_, 1, 0, TestUnitReady()).code(), scsi::asc::kReportedLunsDataChanged);
  EXPECT_EQ(Send(a_, 1, 0, TestUnitReady()).code(), 0);
  EXPECT_EQ(Send(a_, 1, 1, TestUnitReady()).code(), scsi::asc::kLogicalUnitNotSupported);
  EXPECT_EQ(Listed(Send(a_, 1, 0, ReportLuns())), (std::vector<std::uint64_t>{0, 2}));
  // B's list did not change.
  EXPECT_EQ(Send(b_, 2, 4, TestUnitReady()).code(), 0);

  // A LUN reset reaches that LUN's unit alone.
  a_.ResetLun(2, 1);
  EXPECT_EQ(Send(a_, 1, 2, TestUnitReady()).code(), scsi::asc::kPowerOnOrReset);
  EXPECT_EQ(Send(a_, 1, 0, TestUnitReady()).code(), 0);
}

TEST_F(LunMapTest, AGrownCapacityIsToldToEveryNexus) {
  EXPECT_NE(shared_->Grow(32).find("never shrink"), std::string::npos);
  EXPECT_NE(shared_->Grow(4096).find("larger than the image"), std::string::npos);
  EXPECT_EQ(shared_->Grow(128), "");
  EXPECT_EQ(Send(a_, 1, 0, TestUnitReady()).code(), scsi::asc::kCapacityDataChanged);
  EXPECT_EQ(Send(b_, 2, 4, TestUnitReady()).code(), scsi::asc::kCapacityDataChanged);
  // Not the other unit of the same host.
  EXPECT_EQ(Send(a_, 1, 1, TestUnitReady()).code(), 0);
  const Reply capacity = Send(b_, 2, 4, {scsi::op::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(capacity.data.size(), 8u);
  EXPECT_EQ(capacity.data[3], 127);  // the last LBA
}

}  // namespace
}  // namespace vandelor::iscsi
