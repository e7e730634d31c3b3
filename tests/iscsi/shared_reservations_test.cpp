// One Ceph image behind two targets: persistent reservations made through either are the one
// state both enforce, kept in a store they share. The store here is in memory, with the
// cluster's compare-and-set and watch, so a race and a lost watch can be set up exactly; the
// real cluster's run is in tests/iscsi/rbd/.
#include <gmock/gmock.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "iscsi/scsi/reservation_store.h"
#include "iscsi/scsi/reservations.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

// The same initiators through gateway 1 (portal group 1) and gateway 2 (portal group 2).
constexpr char kA1[] = "iqn.test:a,i,0x000000000001|iqn.test:target,t,0x1";
constexpr char kB2[] = "iqn.test:b,i,0x000000000002|iqn.test:target,t,0x2";
constexpr char kC2[] = "iqn.test:c,i,0x000000000003|iqn.test:target,t,0x2";

// What the cluster keeps: one state with its version, and who watches it.
struct Cluster {
  std::mutex mutex;
  ReservationState state;
  std::uint64_t version = 1;
  bool watch_works = true;
  int load_error = 0;
  int loads = 0;
  // Runs once, between a target's read and its save: another target's change landing first.
  std::function<void()> before_next_save;
  std::vector<std::pair<const void*, std::function<void(const Attentions&)>>> watchers;
};

class MemoryStore final : public ReservationStore {
 public:
  explicit MemoryStore(std::shared_ptr<Cluster> cluster) : cluster_(std::move(cluster)) {}
  ~MemoryStore() override { Watch({}); }
  bool Shared() const override { return true; }
  int Load(StoredReservations& out) override {
    std::lock_guard lock(cluster_->mutex);
    ++cluster_->loads;
    if (cluster_->load_error != 0) return cluster_->load_error;
    out = {cluster_->state, cluster_->version, cluster_->watch_works};
    return 0;
  }
  int Save(const ReservationState& state, std::uint64_t version) override {
    if (auto meddle = std::exchange(cluster_->before_next_save, {})) meddle();
    std::lock_guard lock(cluster_->mutex);
    if (version != cluster_->version) return ECANCELED;
    cluster_->state = state;
    ++cluster_->version;
    return 0;
  }
  void Announce(const Attentions& owed) override {
    std::vector<std::function<void(const Attentions&)>> others;
    {
      std::lock_guard lock(cluster_->mutex);
      if (!cluster_->watch_works) return;
      for (const auto& [who, changed] : cluster_->watchers)
        if (who != this) others.push_back(changed);
    }
    for (const auto& changed : others) changed(owed);
  }
  void Watch(std::function<void(const Attentions&)> changed) override {
    std::lock_guard lock(cluster_->mutex);
    std::erase_if(cluster_->watchers, [&](const auto& w) { return w.first == this; });
    if (changed) cluster_->watchers.emplace_back(this, std::move(changed));
  }

 private:
  std::shared_ptr<Cluster> cluster_;
};

// A Ceph image as the disk sees it: blocks in memory, reservations in the shared store.
class SharedImage final : public BlockImage {
 public:
  explicit SharedImage(std::shared_ptr<Cluster> cluster) : cluster_(std::move(cluster)) {}
  std::uint64_t SizeBytes() const override { return blocks_.size(); }
  const std::string& Identity() const override { return identity_; }
  std::uint32_t AllocationUnit() const override { return 512; }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override {
    std::copy_n(blocks_.begin() + static_cast<std::ptrdiff_t>(o), b.size(), b.begin());
    return 0;
  }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    std::copy(b.begin(), b.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(o));
    return 0;
  }
  int Sync() override { return 0; }
  int Deallocate(std::uint64_t, std::uint64_t) override { return 0; }
  bool Extent(std::uint64_t, std::uint64_t, bool&, std::uint64_t&) override { return false; }
  void Prefetch(std::uint64_t, std::uint64_t) override {}
  std::unique_ptr<ReservationStore> SharedReservations() override {
    return std::make_unique<MemoryStore>(cluster_);
  }

 private:
  std::shared_ptr<Cluster> cluster_;
  std::string identity_ = "rbd:rbd/shared#5e1f00d2";
  std::vector<std::uint8_t> blocks_ = std::vector<std::uint8_t>(64 * 512);
};

class SharedReservations : public ::testing::Test {
 protected:
  // Gateway g (1 or 2) with its nexuses logged in: A through 1, B and C through 2.
  DiskHarness& Gateway(int g) {
    auto& disk = gateways_[g - 1];
    disk = std::make_unique<DiskHarness>(
        MakeDisk({0, "rbd:rbd/shared", 64}, std::make_unique<SharedImage>(cluster_)));
    const std::vector<std::pair<NexusId, const char*>> nexuses =
        g == 1 ? std::vector<std::pair<NexusId, const char*>>{{1, kA1}}
               : std::vector<std::pair<NexusId, const char*>>{{2, kB2}, {3, kC2}};
    for (const auto& [n, port] : nexuses) {
      disk->lun().NexusLoggedIn(n, port);
      disk->Run({0, 0, 0, 0, 0, 0}, {}, 0, n);  // past the power-on unit attention
    }
    return *disk;
  }
  ScsiResponse Prout(DiskHarness& g, NexusId n, std::uint8_t action, std::uint8_t type,
                     std::uint64_t key, std::uint64_t action_key) {
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = op::kPersistentReserveOut;
    cdb[1] = action;
    cdb[2] = type;
    cdb[8] = 24;
    std::vector<std::uint8_t> list(24, 0);
    Put64(&list[0], key);
    Put64(&list[8], action_key);
    return g.Run(cdb, list, 24, n);
  }
  ScsiStatus Write(DiskHarness& g, NexusId n) {
    return g.Run(Cdb10(op::kWrite10, 0, 1), block_, 512, n).status;
  }
  std::vector<std::uint8_t> PrIn(DiskHarness& g, NexusId n, std::uint8_t action) {
    EXPECT_EQ(
        g.Run({op::kPersistentReserveIn, action, 0, 0, 0, 0, 0, 0, 255, 0}, {}, 255, n).status,
        ScsiStatus::kGood);
    return g.data_in;
  }

  std::shared_ptr<Cluster> cluster_ = std::make_shared<Cluster>();
  std::unique_ptr<DiskHarness> gateways_[2];
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(512, 0x5A);
};

TEST_F(SharedReservations, WhatOneGatewayChangesTheOtherEnforcesOnItsNextCommand) {
  DiskHarness& g1 = Gateway(1);
  DiskHarness& g2 = Gateway(2);
  ASSERT_EQ(Prout(g2, 2, prout::kRegister, 0, 0, 0xB).status, ScsiStatus::kGood);
  // Gateway 2 has seen no reservation since, and trusts its watch for that.
  ASSERT_EQ(Write(g2, 3), ScsiStatus::kGood);
  ASSERT_EQ(Prout(g1, 1, prout::kRegister, 0, 0, 0xA).status, ScsiStatus::kGood);
  ASSERT_EQ(Prout(g1, 1, prout::kReserve, pr_type::kWriteExclusiveRegistrantsOnly, 0xA, 0).status,
            ScsiStatus::kGood);
  EXPECT_EQ(Write(g2, 3), ScsiStatus::kReservationConflict);
  EXPECT_EQ(Write(g2, 2), ScsiStatus::kGood);
  EXPECT_EQ(Write(g1, 1), ScsiStatus::kGood);

  const auto keys = PrIn(g2, 2, 0);
  ASSERT_EQ(keys.size(), 24u);
  EXPECT_EQ(Get32(std::span(keys), 0), 2u);
  EXPECT_EQ(Get64(std::span(keys), 8), 0xBu);
  EXPECT_EQ(Get64(std::span(keys), 16), 0xAu);
  const auto held = PrIn(g2, 2, 1);
  ASSERT_EQ(held.size(), 24u);
  EXPECT_EQ(Get64(std::span(held), 8), 0xAu);
  EXPECT_EQ(held[21], pr_type::kWriteExclusiveRegistrantsOnly);

  // B preempts A through gateway 2: A, on gateway 1, hears of it on its next command.
  ASSERT_EQ(Prout(g2, 2, prout::kPreempt, pr_type::kWriteExclusive, 0xB, 0xA).status,
            ScsiStatus::kGood);
  const ScsiResponse told = g1.Run({0, 0, 0, 0, 0, 0}, {}, 0, 1);
  EXPECT_EQ(SenseKey(told), sense_key::kUnitAttention);
  EXPECT_EQ(SenseCode(told), asc::kRegistrationsPreempted);
  EXPECT_EQ(Write(g1, 1), ScsiStatus::kReservationConflict);

  // A gateway started later takes the state up from the store.
  gateways_[0].reset();
  DiskHarness& again = Gateway(1);
  EXPECT_EQ(Write(again, 1), ScsiStatus::kReservationConflict);
  const auto kept = PrIn(again, 1, 1);
  EXPECT_EQ(Get64(std::span(kept), 8), 0xBu);
}

// Gateway 2's registration lands between gateway 1's read and its save: gateway 1's save is
// refused, and it applies its change again to the state that now holds both.
TEST_F(SharedReservations, AChangeThatLandedFirstIsKeptNotOverwritten) {
  DiskHarness& g1 = Gateway(1);
  cluster_->before_next_save = [&] {
    std::lock_guard lock(cluster_->mutex);
    cluster_->state.registrants.push_back({kB2, 0xB});
    ++cluster_->state.generation;
    ++cluster_->version;
  };
  ASSERT_EQ(Prout(g1, 1, prout::kRegister, 0, 0, 0xA).status, ScsiStatus::kGood);
  const auto keys = PrIn(g1, 1, 0);
  ASSERT_EQ(keys.size(), 24u);
  EXPECT_EQ(Get32(std::span(keys), 0), 2u);
  EXPECT_EQ(Get64(std::span(keys), 8), 0xBu);
  EXPECT_EQ(Get64(std::span(keys), 16), 0xAu);
}

// Without a working watch nothing vouches for a state read earlier, so every command that
// could conflict reads it; with one, a unit without reservations reads nothing per command.
TEST_F(SharedReservations, ReadsPerCommandOnlyWhereTheWatchCannotVouch) {
  DiskHarness& g2 = Gateway(2);
  ASSERT_EQ(Write(g2, 3), ScsiStatus::kGood);
  const int before = cluster_->loads;
  ASSERT_EQ(Write(g2, 3), ScsiStatus::kGood);
  ASSERT_EQ(Write(g2, 3), ScsiStatus::kGood);
  EXPECT_EQ(cluster_->loads, before);

  cluster_->watch_works = false;
  DiskHarness& g1 = Gateway(1);
  ASSERT_EQ(Write(g2, 3), ScsiStatus::kGood);  // still vouched for: the watch did not say
  // The change goes unannounced; gateway 2 learns that its watch is gone.
  ASSERT_EQ(Prout(g1, 1, prout::kRegister, 0, 0, 0xA).status, ScsiStatus::kGood);
  for (const auto& [who, changed] : cluster_->watchers) changed({});
  ASSERT_EQ(Prout(g1, 1, prout::kReserve, pr_type::kWriteExclusive, 0xA, 0).status,
            ScsiStatus::kGood);
  EXPECT_EQ(Write(g2, 3), ScsiStatus::kReservationConflict);
}

// A store that cannot be read lets nothing through that a reservation could refuse, and takes
// no change it could not keep. The refusal is one an initiator retries (through another
// gateway, under multipath), not a conflict it would take as final.
TEST_F(SharedReservations, AnUnreadableStoreRefusesWritesAndChanges) {
  DiskHarness& g1 = Gateway(1);
  ASSERT_EQ(Prout(g1, 1, prout::kRegister, 0, 0, 0xA).status, ScsiStatus::kGood);
  cluster_->load_error = ETIMEDOUT;
  const ScsiResponse refused = g1.Run(Cdb10(op::kWrite10, 0, 1), block_, 512, 1);
  EXPECT_EQ(refused.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(SenseKeyOf(refused), sense_key::kAbortedCommand);
  EXPECT_EQ(g1.Run({op::kInquiry, 0, 0, 0, 96, 0}, {}, 96, 1).status, ScsiStatus::kGood);
  const ScsiResponse out = Prout(g1, 1, prout::kReserve, pr_type::kWriteExclusive, 0xA, 0);
  EXPECT_EQ(SenseCode(out), asc::kInsufficientRegistrationResources);
  cluster_->load_error = 0;
  EXPECT_EQ(Write(g1, 1), ScsiStatus::kGood);
  EXPECT_FALSE(cluster_->state.reserved);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
