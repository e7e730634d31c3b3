// Who this machine is on the network: the defaults the panel proposes for the listen address
// and the initiator name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vandelor::platform {

// Shown in place of an address when the machine's own cannot be found.
inline constexpr char kNoIpAddress[] = "No. IP Address";

// An IPv4 address in host byte order: 10.0.0.5 is 0x0A000005.
using Ipv4 = std::uint32_t;

std::string FormatIpv4(Ipv4 address);
bool IsLoopback(Ipv4 address);

struct InterfaceAddress {
  Ipv4 address = 0;
  bool up = false;
  bool loopback = false;
};

// The host name up to its first full stop, case kept; empty when the system gives none.
std::string GetLocalComputerName();

// The machine's IPv4 address in dotted decimal, or kNoIpAddress.
std::string GetLocalAddress();

// The choice GetLocalAddress makes, given what the host name resolved to (in resolver order)
// and the interface addresses (in system order). Debian maps the host name to 127.0.1.1, so a
// loopback answer is replaced by the first address of an interface that is up and not
// loopback; the loopback answer stays only when there is no such interface. An unresolved
// host name gives kNoIpAddress.
std::string ChooseLocalAddress(const std::vector<Ipv4>& resolved,
                               const std::vector<InterfaceAddress>& interfaces);

}  // namespace vandelor::platform
