// SendTargets over a real socket on 127.0.0.1 where a target's image is served by gateways on
// other hosts too: the answer names every gateway's portal of that target, each once.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "iscsi/server.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/server_thread.h"
#include "tests/iscsi/transport_client.h"

namespace vandelor::iscsi {
namespace {

constexpr char kInitiator[] = "iqn.2026-01.test:initiator";
constexpr char kShared[] = "iqn.2026-01.test:shared";
constexpr char kFiles[] = "iqn.2026-01.test:files";

// A unit answering nothing but the gateways it is served through.
class PeerUnit final : public ImmediateLun {
 public:
  // ExecuteNow answers every command with empty data and a default response; only GatewayPorts
  // carries what the test checks.
  explicit PeerUnit(std::vector<scsi::GatewayPortState> ports) : ports_(std::move(ports)) {}
  ScsiResponse ExecuteNow(const ScsiRequest&, std::vector<std::uint8_t>& d) override {
    d.clear();
    return {};
  }
  void Reset(NexusId) override {}
  void NexusLoggedIn(NexusId, std::string_view) override {}
  void NexusLoggedOut(NexusId) override {}
  std::vector<scsi::GatewayPortState> GatewayPorts() const override { return ports_; }

 private:
  std::vector<scsi::GatewayPortState> ports_;
};

class GatewayDiscovery : public ::testing::Test {
 protected:
  using Key = std::pair<std::string, std::string>;
  void SetUp() override {
    port_ = FreeLoopbackPort();
    // Builds a gateway entry from {tag, target, ip, port}; only tag 2 gets the second flag set,
    // and `here` is passed through as the third.
    const auto peer = [](std::uint16_t tag, const char* target, const char* ip, std::uint16_t port,
                         bool here = false) {
      return scsi::GatewayPortState{{tag, target, ip, port}, tag == 2, here};
    };
    auto shared = std::make_shared<PeerUnit>(std::vector<scsi::GatewayPortState>{
        peer(1, kShared, "127.0.0.1", port_, true),            // this process's own port
        peer(2, kShared, "192.0.2.2", 3260),                   // another gateway
        peer(3, kShared, "0.0.0.0", 3260),                     // names no address to reach it by
        peer(4, kShared, "2001:db8::4", 3262),                 // IPv6, in brackets
        peer(5, "iqn.2026-01.test:other", "192.0.2.5", 3260),  // another target
    });
    // Another LUN of the same image in the map, naming the same gateways again.
    auto again = std::make_shared<PeerUnit>(std::vector<scsi::GatewayPortState>{
        peer(2, kShared, "192.0.2.2", 3260), peer(1, kShared, "127.0.0.1", port_)});
    // A unit with no gateways, for the kFiles target.
    auto file = std::make_shared<PeerUnit>(std::vector<scsi::GatewayPortState>{});

    auto served = std::make_shared<Served>();
    const auto add = [&](const char* name, std::vector<LunMap::Entry> luns) {
      ServedTarget& t = served->targets.emplace_back();
      t.name = name;
      t.ip = "127.0.0.1";
      t.port = port_;
      t.portal_group = 1;
      ServedHost& h = t.hosts.emplace_back();
      h.settings.initiator_name = kInitiator;
      h.luns = std::make_shared<LunMap>(std::move(luns));
      h.sessions = std::make_shared<HostSessions>();
    };
    // The two LUNs of kShared name tags 1 and 2 twice between them, and the answer must still list
    // each once.
    add(kShared, {{0, shared, 0}, {1, again, 0}});
    add(kFiles, {{0, file, 0}});
    // The registry holds the served set before the server is built, and Listen runs before the
    // thread starts, so SendTargets can connect once SetUp returns.
    registry_.Set(served);
    server_ = std::make_unique<Server>(registry_, kDefaultWriteMemory, console_);
    server_->Listen(*served);
    server_thread_.Start(*server_);
  }

  void TearDown() override { server_thread_.Stop(); }

  // The keys answering SendTargets=`which` in a discovery session, in order.
  std::vector<Key> SendTargets(const std::string& which) {
    Client c(port_);
    Bhs login;
    login.Reset(op::kLogin, 0);
    login.set_immediate(true);
    // A single login PDU goes from the operational stage straight to full feature, with no
    // security stage.
    login.set_login_stages(true, LoginStage::kOperational, LoginStage::kFullFeature);
    login.set_isid({0x80, 0x12, 0x34, 0x56, 0x00, 1});
    login.set_itt(0x1000);
    c.Send(login, Text({{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}));
    const auto reply = c.Receive();
    // A failure comes back as one marker pair, so the test's EXPECT_EQ prints what went wrong
    // instead of stopping here.
    if (!reply || reply->bhs.status_class() != login_status::kSuccess) return {{"login", "failed"}};
    Bhs text;
    text.Reset(op::kText, flag::kFinal);
    text.set_immediate(true);
    text.set_itt(7);
    text.set_ttt(kReservedTag);
    c.Send(text, Text({{"SendTargets", which}}));
    const auto answer = c.Receive();
    if (!answer) return {{"answer", "none"}};
    std::vector<Key> keys;
    // An answer that does not parse yields no keys.
    for (KeyValue& kv : ParseTextData(answer->data).value_or(std::vector<KeyValue>{})) {
      keys.emplace_back(std::move(kv.key), std::move(kv.value));
    }
    return keys;
  }

  std::uint16_t port_ = 0;
  TargetRegistry registry_;
  Console console_{0};
  std::unique_ptr<Server> server_;
  ServerThread server_thread_;
};

TEST_F(GatewayDiscovery, EveryGatewaysPortalOfTheTargetIsNamedOnceUnderItsName) {
  const std::string here = "127.0.0.1:" + std::to_string(port_) + ",1";
  const std::vector<Key> expected = {
      {"TargetName", kShared},
      {"TargetAddress", here},
      {"TargetAddress", "192.0.2.2:3260,2"},
      {"TargetAddress", "[2001:db8::4]:3262,4"},
      {"TargetName", kFiles},
      {"TargetAddress", here},
  };
  EXPECT_EQ(SendTargets("All"), expected);
  // The first four keys belong to kShared and the last two to kFiles, so asking for one target
  // returns its slice of the "All" answer.
  EXPECT_EQ(SendTargets(kShared), std::vector<Key>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(SendTargets(kFiles), std::vector<Key>(expected.begin() + 4, expected.end()))
      << "a target whose images only this process serves names its own portal alone";
}

}  // namespace
}  // namespace vandelor::iscsi
