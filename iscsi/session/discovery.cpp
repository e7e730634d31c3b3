#include "iscsi/session/discovery.h"

#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/text_codec.h"

namespace vandelor::iscsi {

std::string SendTargetsReply(std::string_view which, bool discovery_session,
                             const std::vector<PortalInfo>& visible) {
  std::string reply;
  for (const PortalInfo& portal : visible) {
    const bool named = which == "All" || (which.empty() && !discovery_session) ||
                       SameName(which, portal.target_name);
    if (!named) continue;
    AppendKey(reply, "TargetName", portal.target_name);
    AppendKey(
        reply, "TargetAddress",
        HostPortText(portal.address, portal.port) + "," + std::to_string(portal.portal_group));
  }
  return reply;
}

}  // namespace vandelor::iscsi
