#include "platform/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace vandelor::platform {
namespace {

std::string HostName() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

std::vector<Ipv4> Resolve(const std::string& host) {
  std::vector<Ipv4> result;
  if (host.empty()) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    result.push_back(ntohl(in->sin_addr.s_addr));
  }
  ::freeaddrinfo(list);
  return result;
}

std::vector<InterfaceAddress> Interfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    result.push_back({ntohl(in->sin_addr.s_addr), (entry->ifa_flags & IFF_UP) != 0,
                      (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace

std::string FormatIpv4(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool IsLoopback(Ipv4 address) {
  return (address >> 24) == 127;
}

std::string GetLocalComputerName() {
  const std::string host = HostName();
  return host.substr(0, host.find('.'));
}

std::string GetLocalAddress() {
  return ChooseLocalAddress(Resolve(HostName()), Interfaces());
}

std::string ChooseLocalAddress(const std::vector<Ipv4>& resolved,
                               const std::vector<InterfaceAddress>& interfaces) {
  if (resolved.empty()) return kNoIpAddress;
  const Ipv4 first = resolved.front();
  if (!IsLoopback(first)) return FormatIpv4(first);
  for (const InterfaceAddress& candidate : interfaces) {
    if (candidate.up && !candidate.loopback && !IsLoopback(candidate.address)) {
      return FormatIpv4(candidate.address);
    }
  }
  return FormatIpv4(first);
}

}  // namespace vandelor::platform
