#include "iscsi/session/discovery.h"

#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/text_codec.h"

namespace vandelor::iscsi {

std::string SendTargetsReply(std::string_view which, bool discovery_session,
                             const std::vector<PortalInfo>& visible) {
  std::string reply;
  const PortalInfo* last = nullptr;
  for (const PortalInfo& portal : visible) {
    const bool named = which == "All" || (which.empty() && !discovery_session) ||
                       SameName(which, portal.target_name);
    if (!named) continue;
    // A target's portals follow its name once.
    if (last == nullptr || !SameName(last->target_name, portal.target_name)) {
      AppendKey(reply, "TargetName", portal.target_name);
    }
    last = &portal;
    AppendKey(
        reply, "TargetAddress",
        HostPortText(portal.address, portal.port) + "," + std::to_string(portal.portal_group));
  }
  return reply;
}

}  // namespace vandelor::iscsi
