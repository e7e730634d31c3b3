// The negotiation of the session's operational parameters.
#pragma once

#include <cstdint>
#include <string>

#include "iscsi/pdu/text_codec.h"

namespace vandelor::iscsi {

// What this target offers and accepts.
struct TargetLimits {
  std::uint32_t max_recv_data_segment_length = 1u << 20;
  std::uint32_t max_burst_length = 16776192;
  // Every open slot of the command window holds room for this much unsolicited data: with the
  // window's 32 slots, 8 MiB a session before any R2T.
  std::uint32_t first_burst_length = 262144;
  std::uint32_t max_outstanding_r2t = 8;
  std::uint32_t default_time2wait = 2;
  std::uint32_t default_time2retain = 0;
};

// The session's operational parameters, starting at the protocol's defaults.
struct SessionParams {
  bool header_digest = false;
  bool data_digest = false;
  std::uint32_t max_connections = 1;
  bool initial_r2t = true;
  bool immediate_data = true;
  // The largest data segment the initiator accepts: the limit on what we send.
  std::uint32_t initiator_max_recv_data_segment_length = 8192;
  std::uint32_t max_burst_length = 262144;
  std::uint32_t first_burst_length = 65536;
  std::uint32_t max_outstanding_r2t = 1;
  std::uint32_t default_time2wait = 2;
  std::uint32_t default_time2retain = 20;
  bool data_pdu_in_order = true;
  bool data_sequence_in_order = true;
  std::uint32_t error_recovery_level = 0;
};

enum class NegotiationPhase { kLogin, kFullFeature };

// Answers one key that the initiator offered or declared, updates `params`, and appends the
// answer (if the key needs one) to `reply`. Handles the operational keys only; the keys that
// name the session (InitiatorName, TargetName, SessionType, AuthMethod, ...) are the
// caller's. Unknown keys are answered NotUnderstood; bad values Reject; keys that may only be
// negotiated at login are answered Reject in the full feature phase. Returns false when the
// key was one of the caller's.
bool NegotiateKey(const KeyValue& kv, NegotiationPhase phase, const TargetLimits& limits,
                  SessionParams& params, std::string& reply);

// After the operational stage: keeps FirstBurstLength within MaxBurstLength.
void FinishNegotiation(SessionParams& params);

}  // namespace vandelor::iscsi
