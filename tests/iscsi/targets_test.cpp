// A new reading of config.xml against the one in force: what is kept, opened, ended and told.
#include "iscsi/targets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace vandelor::iscsi {
namespace {

// A unit that only counts: opened by the fake opener below.
class FakeUnit final : public ImmediateLun {
 public:
  ScsiResponse ExecuteNow(const ScsiRequest&, std::vector<std::uint8_t>& d) override {
    d.clear();
    return {};
  }
  void Reset(NexusId) override {}
  void NexusLoggedIn(NexusId, std::string_view) override {}
  void NexusLoggedOut(NexusId) override {}
  std::string Grow(std::uint64_t sectors) override {
    grown_to = sectors;
    return {};
  }
  std::uint64_t grown_to = 0;
};

// A session as the host's list of sessions sees it.
class FakeSession final : public SessionMember {
 public:
  void StopReading() override {}
  void Drop() override { dropped = true; }
  std::atomic<bool> dropped{false};
};

struct Opener {
  std::vector<std::string> opened;
  OpenUnit Get() {
    return [this](const UnitSettings& u) -> std::shared_ptr<Lun> {
      if (u.image_path == "/broken.img") throw std::runtime_error("cannot open /broken.img");
      opened.push_back(u.image_path);
      return std::make_shared<FakeUnit>();
    };
  }
};

TargetSettings Settings(std::vector<HostSettings> hosts) {
  TargetSettings s;
  s.targets.push_back({"t", "127.0.0.1", 3260, 1, std::move(hosts)});
  return s;
}

std::string Said(const ServedChange& c) {
  std::string text;
  for (const auto& s : c.said) text += s + "\n";
  return text;
}

TEST(TargetsTest, KeepsWhatStaysEndsWhatGoesAndTellsIt) {
  Opener opener;
  TargetRegistry registry;
  HostSettings a{"iqn.a", "", "", {{0, "/a.img", 2048}, {1, "/shared.img", 2048}}};
  HostSettings b{"iqn.b", "secret-of-b-1", "", {{0, "/shared.img", 2048}}};
  ServedChange first = PlanChange(Served{}, Settings({a, b}), opener.Get());
  EXPECT_TRUE(first.said.empty()) << Said(first);
  ApplyChange(first, registry);
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"/a.img", "/shared.img"}));
  const auto before = registry.Current();
  FakeSession session_a, session_b;
  ASSERT_TRUE(before->Find("t", "iqn.a")->sessions->Join(&session_a));
  ASSERT_TRUE(before->Find("t", "IQN.B")->sessions->Join(&session_b));

  // A loses LUN 1; B's secret changes; C comes; /shared.img grows.
  a.luns.pop_back();
  b.target_secret = "another-secret-2";
  b.luns[0].capacity_sectors = 4096;
  const HostSettings c{"iqn.c", "", "", {{7, "/c.img", 2048}}};
  ServedChange next = PlanChange(*before, Settings({a, b, c}), opener.Get());
  ApplyChange(next, registry);
  const std::string said = Said(next);
  for (const char* part :
       {"image /c.img added", "image /shared.img grown to 4096 sectors",
        "host iqn.a of target t now sees LUN 0", "host iqn.b of target t: secrets changed",
        "host iqn.c of target t added"}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << " in\n" << said;
  }
  EXPECT_EQ(opener.opened.size(), 3u);  // only /c.img was opened anew
  const auto after = registry.Current();
  // A keeps its LUN map and its session; B's session ends and its old entry lets no one in.
  EXPECT_EQ(after->Find("t", "iqn.a")->luns, before->Find("t", "iqn.a")->luns);
  EXPECT_EQ(after->Find("t", "iqn.a")->luns->Ids(), (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(session_a.dropped);
  EXPECT_TRUE(session_b.dropped);
  FakeSession late;
  EXPECT_FALSE(before->Find("t", "iqn.b")->sessions->Join(&late));
  EXPECT_EQ(std::static_pointer_cast<FakeUnit>(after->units.at("/shared.img").unit)->grown_to,
            4096u);
  EXPECT_EQ(after->AccessAt({"127.0.0.1", 3260}).size(), 3u);
  EXPECT_TRUE(after->AccessAt({"127.0.0.1", 3261}).empty());
  session_a.dropped = false;
  before->Find("t", "iqn.a")->sessions->Leave(&session_a);
}

TEST(TargetsTest, ARefusedChangeLeavesWhatIsInForce) {
  Opener opener;
  TargetRegistry registry;
  const HostSettings a{"iqn.a", "", "", {{0, "/a.img", 2048}}};
  ServedChange first = PlanChange(Served{}, Settings({a}), opener.Get());
  ApplyChange(first, registry);
  const auto in_force = registry.Current();
  const struct {
    HostSettings host;
    const char* says;
  } cases[] = {
      {{"iqn.a", "", "", {{0, "/a.img", 1024}}}, "a disk in use may grow, never shrink"},
      {{"iqn.a", "", "", {{0, "/a.img", 2048}, {1, "/broken.img", 2048}}}, "cannot open"},
  };
  for (const auto& c : cases) {
    try {
      PlanChange(*in_force, Settings({c.host}), opener.Get());
      ADD_FAILURE() << "taken: " << c.says;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(registry.Current(), in_force);
  }
}

}  // namespace
}  // namespace vandelor::iscsi
