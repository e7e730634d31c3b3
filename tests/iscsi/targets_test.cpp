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
  void ServedThrough(std::vector<scsi::GatewayPort> ports) override { told.push_back(ports); }
  std::uint64_t grown_to = 0;
  std::vector<std::vector<scsi::GatewayPort>> told;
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
  std::map<std::string, std::shared_ptr<FakeUnit>> units;
  OpenUnit Get() {
    return [this](const UnitSettings& u) -> std::shared_ptr<Lun> {
      if (u.image_path == "/broken.img") throw std::runtime_error("cannot open /broken.img");
      opened.push_back(u.image_path);
      return units[u.image_path] = std::make_shared<FakeUnit>();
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

// Each unit hears the targets that serve it, once each however many hosts see it there, at
// the start and again on every reload.
TEST(TargetsTest, EachUnitHearsTheTargetsItIsServedThrough) {
  Opener opener;
  TargetRegistry registry;
  const HostSettings a{"iqn.a", "", "", {{0, "/a.img", 2048}, {1, "rbd:rbd/s", 0}}};
  const HostSettings b{"iqn.b", "", "", {{0, "rbd:rbd/s", 0}}};
  TargetSettings settings;
  settings.targets.push_back({"t1", "127.0.0.1", 3260, 1, {a, b}});
  settings.targets.push_back({"t2", "::", 3261, 7, {b}});
  ServedChange first = PlanChange(Served{}, settings, opener.Get());
  ApplyChange(first, registry);
  const scsi::GatewayPort t1{1, "t1", "127.0.0.1", 3260};
  const scsi::GatewayPort t2{7, "t2", "::", 3261};
  using Told = std::vector<std::vector<scsi::GatewayPort>>;
  EXPECT_EQ(opener.units["/a.img"]->told, (Told{{t1}}));
  EXPECT_EQ(opener.units["rbd:rbd/s"]->told, (Told{{t1, t2}}));

  settings.targets.pop_back();  // t2 goes
  ServedChange second = PlanChange(*registry.Current(), settings, opener.Get());
  ApplyChange(second, registry);
  EXPECT_EQ(opener.units["rbd:rbd/s"]->told, (Told{{t1, t2}, {t1}}));

  // The image leaves t1 too: it is served nowhere now.
  settings.targets[0].hosts = {{"iqn.a", "", "", {{0, "/a.img", 2048}}}};
  ServedChange third = PlanChange(*registry.Current(), settings, opener.Get());
  ApplyChange(third, registry);
  EXPECT_EQ(opener.units["rbd:rbd/s"]->told, (Told{{t1, t2}, {t1}, {}}));
  EXPECT_EQ(opener.units["/a.img"]->told, (Told{{t1}, {t1}, {t1}}));
}

// Relative target port 0 is reserved: a shared image's port cannot take the number of portal 0.
TEST(TargetsTest, PortalZeroCannotServeASharedImage) {
  const struct {
    std::uint16_t portal;
    const char* image;
    bool refused;
  } cases[] = {
      {0, "rbd:rbd/s", true},
      {0, "/a.img", false},
      {1, "rbd:rbd/s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " on portal " + std::to_string(c.portal));
    Opener opener;
    TargetSettings settings;
    const HostSettings host{"iqn.a", "", "", {{0, c.image, 2048}}};
    settings.targets.push_back({"iqn.t", "127.0.0.1", 3260, c.portal, {host}});
    try {
      PlanChange(Served{}, settings, opener.Get());
      EXPECT_FALSE(c.refused);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "target iqn.t: portal 0 cannot serve the shared image rbd:rbd/s; give each "
                "gateway its own portal from 1");
      EXPECT_TRUE(opener.opened.empty()) << "refused before any image is opened";
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
