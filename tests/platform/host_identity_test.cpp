/*
 * Checks ChooseLocalAddress against a table of resolved answers and interface lists, and
 * GetLocalComputerName against the system host name. The table sets the rules. The first resolved
 * answer wins unless it lies in 127.x.x.x. Otherwise the first interface whose second flag is
 * true, third flag false and address outside 127 is taken. Failing that the loopback answer stays,
 * and no answer at all gives the text "No. IP Address".
 */
#include "platform/host_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace vandelor::platform {
namespace {

// Packs four octets with a highest, so Ip(192, 168, 1, 20) is 0xC0A80114; the operands are
// unsigned, so shifting 255 left by 24 does not overflow.
constexpr Ipv4 Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

struct AddressCase {
  const char* name;
  std::vector<Ipv4> resolved;
  std::vector<InterfaceAddress> interfaces;
  std::string expected;
};

class ChooseLocalAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ChooseLocalAddressTest, PicksTheAddressOthersCanReach) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(ChooseLocalAddress(c.resolved, c.interfaces), c.expected);
}

const InterfaceAddress kLo{Ip(127, 0, 0, 1), true, true};
const InterfaceAddress kEth{Ip(192, 168, 1, 20), true, false};
const InterfaceAddress kEthDown{Ip(10, 9, 8, 7), false, false};
const InterfaceAddress kWlan{Ip(172, 16, 0, 3), true, false};

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseLocalAddressTest,
    testing::Values(
        AddressCase{"RoutableAnswerIsTakenAsIs", {Ip(10, 0, 0, 5)}, {kLo, kEth}, "10.0.0.5"},
        AddressCase{
            "OnlyTheFirstAnswerCounts", {Ip(10, 0, 0, 5), Ip(10, 0, 0, 6)}, {kLo}, "10.0.0.5"},
        AddressCase{
            "DebianLoopbackGivesWayToInterface", {Ip(127, 0, 1, 1)}, {kLo, kEth}, "192.168.1.20"},
        AddressCase{"InterfaceThatIsDownIsPassedOver",
                    {Ip(127, 0, 1, 1)},
                    {kLo, kEthDown, kWlan},
                    "172.16.0.3"},
        AddressCase{"FirstSuitableInterfaceWins", {Ip(127, 0, 0, 1)}, {kWlan, kEth}, "172.16.0.3"},
        AddressCase{"LoopbackAddressOnNonLoopbackInterfaceIsPassedOver",
                    {Ip(127, 0, 1, 1)},
                    {{Ip(127, 0, 0, 2), true, false}, kEth},
                    "192.168.1.20"},
        AddressCase{
            "LoopbackKeptWhenNoOtherInterface", {Ip(127, 0, 1, 1)}, {kLo, kEthDown}, "127.0.1.1"},
        AddressCase{"LoopbackKeptWithoutInterfaces", {Ip(127, 0, 1, 1)}, {}, "127.0.1.1"},
        AddressCase{"UnresolvedHostHasNoAddress", {}, {kLo, kEth}, "No. IP Address"},
        AddressCase{"HighOctetsPrintedUnsigned", {Ip(255, 254, 200, 1)}, {}, "255.254.200.1"}),
    [](const testing::TestParamInfo<AddressCase>& param_info) {
      // The case name becomes the suffix of each test's name, so every name must be unique and use
      // only letters, digits or underscores.
      return std::string(param_info.param.name);
    });

TEST(ComputerName, IsTheHostNameUpToTheFirstDot) {
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string full = host;
  ASSERT_FALSE(full.empty() || full.front() == '.') << "this machine has no usable host name";
  // find gives npos for a name without a dot, and substr then keeps the whole name.
  EXPECT_EQ(GetLocalComputerName(), full.substr(0, full.find('.'))) << "host " << full;
}

}  // namespace
}  // namespace vandelor::platform
