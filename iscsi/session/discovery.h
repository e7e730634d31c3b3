// Discovery: the answer to SendTargets (RFC 7143, 12.3 and appendix C).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandelor::iscsi {

// A target as SendTargets names it.
struct PortalInfo {
  std::string target_name;
  std::string address;  // the address the initiator reached us on
  std::uint16_t port = 0;
  std::uint16_t portal_group = 0;
};

// The TargetName and TargetAddress keys answering SendTargets=`which`: for All, for one
// target's name, or (empty, in a normal session) for the session's target, which is then the
// only one in `visible`. `visible` holds the targets the initiator may use and nothing else:
// an initiator let in nowhere learns of no target.
std::string SendTargetsReply(std::string_view which, bool discovery_session,
                             const std::vector<PortalInfo>& visible);

}  // namespace vandelor::iscsi
