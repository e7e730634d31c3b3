// Discovery: the answer to SendTargets (RFC 7143, 12.3 and appendix C).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandelor::iscsi {

// The one target this portal serves, as SendTargets names it.
struct PortalInfo {
  std::string target_name;
  std::string address;  // the address the initiator reached us on
  std::uint16_t port = 0;
  std::uint16_t portal_group = 0;
};

// The TargetName and TargetAddress keys answering SendTargets=`which`: for All, for the
// target's own name, or (empty, in a normal session) for the session's target. A refused
// initiator learns of no target.
std::string SendTargetsReply(std::string_view which, bool discovery_session, bool allowed,
                             const PortalInfo& portal);

}  // namespace vandelor::iscsi
