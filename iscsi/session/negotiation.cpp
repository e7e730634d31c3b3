#include "iscsi/session/negotiation.h"

#include <algorithm>

namespace vandelor::iscsi {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "Yes") return true;
  if (v == "No") return false;
  return std::nullopt;
}

const char* BoolText(bool b) {
  return b ? "Yes" : "No";
}

// Keys that name the session rather than configure it: the login code answers them.
bool IsSessionKey(std::string_view key) {
  return key == "InitiatorName" || key == "InitiatorAlias" || key == "TargetName" ||
         key == "TargetAlias" || key == "SessionType" || key == "AuthMethod" ||
         key == "TargetAddress" || key == "SendTargets" || key == "TargetPortalGroupTag" ||
         key.starts_with("CHAP_") || key.starts_with("SRP_") || key.starts_with("KRB_") ||
         key.starts_with("SPKM_");
}

struct NumberRule {
  std::string_view key;
  std::uint64_t min;
  std::uint64_t max;
};

}  // namespace

bool NegotiateKey(const KeyValue& kv, NegotiationPhase phase, const TargetLimits& limits,
                  SessionParams& params, std::string& reply) {
  const std::string_view key = kv.key;
  const std::string_view value = kv.value;
  if (IsSessionKey(key)) return false;

  const bool login = phase == NegotiationPhase::kLogin;
  auto answer = [&](std::string_view v) { AppendKey(reply, key, v); };

  // A declaration both sides may make at any time: it limits what we send.
  if (key == "MaxRecvDataSegmentLength") {
    const auto n = ParseNumber(value);
    if (!n || *n < 512 || *n > 16777215) {
      answer("Reject");
    } else {
      params.initiator_max_recv_data_segment_length = static_cast<std::uint32_t>(*n);
    }
    return true;
  }

  if (key == "HeaderDigest" || key == "DataDigest") {
    if (!login) {
      answer("Reject");
      return true;
    }
    // The first of the offered values that we support, in the initiator's order.
    std::optional<bool> chosen;
    std::string_view rest = value;
    while (!chosen) {
      const auto comma = rest.find(',');
      const auto item = Trimmed(rest.substr(0, comma));
      if (item == "CRC32C") chosen = true;
      if (item == "None") chosen = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!chosen) {
      answer("Reject");
      return true;
    }
    (key == "HeaderDigest" ? params.header_digest : params.data_digest) = *chosen;
    answer(*chosen ? "CRC32C" : "None");
    return true;
  }

  if (key == "InitialR2T" || key == "ImmediateData" || key == "DataPDUInOrder" ||
      key == "DataSequenceInOrder") {
    const auto b = ParseBool(value);
    if (!login || !b) {
      answer("Reject");
      return true;
    }
    if (key == "InitialR2T") {
      params.initial_r2t = *b;  // OR with our No
      answer(BoolText(params.initial_r2t));
    } else if (key == "ImmediateData") {
      params.immediate_data = *b;  // AND with our Yes
      answer(BoolText(params.immediate_data));
    } else if (key == "DataPDUInOrder") {
      params.data_pdu_in_order = true;  // OR with our Yes: data must arrive in order
      answer("Yes");
    } else {
      params.data_sequence_in_order = true;
      answer("Yes");
    }
    return true;
  }

  // Obsolete marker keys, still sent by older initiators: markers are never used. The
  // interval keys must be answered Reject (RFC 7143, obsoleted keys); the switches may be No.
  if (key == "IFMarker" || key == "OFMarker") {
    answer(login && ParseBool(value) ? "No" : "Reject");
    return true;
  }
  if (key == "IFMarkInt" || key == "OFMarkInt") {
    answer("Reject");
    return true;
  }

  static constexpr NumberRule kRules[] = {
      {"MaxConnections", 1, 65535},        {"MaxBurstLength", 512, 16777215},
      {"FirstBurstLength", 512, 16777215}, {"MaxOutstandingR2T", 1, 65535},
      {"DefaultTime2Wait", 0, 3600},       {"DefaultTime2Retain", 0, 3600},
      {"ErrorRecoveryLevel", 0, 2},
  };
  for (const auto& rule : kRules) {
    if (key != rule.key) continue;
    const auto n = ParseNumber(value);
    if (!login || !n || *n < rule.min || *n > rule.max) {
      answer("Reject");
      return true;
    }
    const auto v = static_cast<std::uint32_t>(*n);
    std::uint32_t result = 0;
    if (key == "MaxConnections") {
      result = params.max_connections = 1;
    } else if (key == "MaxBurstLength") {
      result = params.max_burst_length = std::min(v, limits.max_burst_length);
    } else if (key == "FirstBurstLength") {
      result = params.first_burst_length = std::min(v, limits.first_burst_length);
    } else if (key == "MaxOutstandingR2T") {
      result = params.max_outstanding_r2t = std::min(v, limits.max_outstanding_r2t);
    } else if (key == "DefaultTime2Wait") {
      result = params.default_time2wait = std::max(v, limits.default_time2wait);
    } else if (key == "DefaultTime2Retain") {
      result = params.default_time2retain = std::min(v, limits.default_time2retain);
    } else {
      result = params.error_recovery_level = 0;
    }
    answer(std::to_string(result));
    return true;
  }

  answer("NotUnderstood");
  return true;
}

void FinishNegotiation(SessionParams& params) {
  params.first_burst_length = std::min(params.first_burst_length, params.max_burst_length);
}

}  // namespace vandelor::iscsi
