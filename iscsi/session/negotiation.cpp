#include "iscsi/session/negotiation.h"

#include <algorithm>
#include <optional>
#include <string_view>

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

// How an operational key is answered (RFC 7143, 13): its kind, where it may come, the values
// it may take, and how the initiator's value and ours combine into the outcome.
enum class KeyKind {
  kDeclaration,     // the initiator's own limit, taken as given and not answered
  kDigest,          // a list of digests: the first one we support
  kBoolean,         // Yes or No, combined with ours by OR or AND
  kNumber,          // a number in [min, max], combined with ours by min or max
  kObsoleteSwitch,  // an obsolete Yes/No key: always No
  kObsoleteValue,   // an obsolete key that must be answered Reject
};
enum class Combine { kNone, kOr, kAnd, kMin, kMax };

struct KeyRule {
  std::string_view key;
  KeyKind kind;
  bool login_only;
  Combine combine = Combine::kNone;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  bool our_flag = false;                                       // booleans
  std::uint32_t (*our_number)(const TargetLimits&) = nullptr;  // numbers
  bool SessionParams::*flag = nullptr;                         // where a boolean outcome goes
  std::uint32_t SessionParams::*number = nullptr;              // where a numerical outcome goes
};

using P = SessionParams;
using L = TargetLimits;
const KeyRule kRules[] = {
    {"MaxRecvDataSegmentLength", KeyKind::kDeclaration, false, Combine::kNone, 512, 16777215, false,
     nullptr, nullptr, &P::initiator_max_recv_data_segment_length},
    {"HeaderDigest", KeyKind::kDigest, true, Combine::kNone, 0, 0, false, nullptr,
     &P::header_digest},
    {"DataDigest", KeyKind::kDigest, true, Combine::kNone, 0, 0, false, nullptr, &P::data_digest},
    {"InitialR2T", KeyKind::kBoolean, true, Combine::kOr, 0, 0, false, nullptr, &P::initial_r2t},
    {"ImmediateData", KeyKind::kBoolean, true, Combine::kAnd, 0, 0, true, nullptr,
     &P::immediate_data},
    // We want data in order: OR with our Yes.
    {"DataPDUInOrder", KeyKind::kBoolean, true, Combine::kOr, 0, 0, true, nullptr,
     &P::data_pdu_in_order},
    {"DataSequenceInOrder", KeyKind::kBoolean, true, Combine::kOr, 0, 0, true, nullptr,
     &P::data_sequence_in_order},
    // Obsolete marker keys, still sent by older initiators: markers are never used. The
    // interval keys must be answered Reject; the switches may be No.
    {"IFMarker", KeyKind::kObsoleteSwitch, true},
    {"OFMarker", KeyKind::kObsoleteSwitch, true},
    {"IFMarkInt", KeyKind::kObsoleteValue, true},
    {"OFMarkInt", KeyKind::kObsoleteValue, true},
    {"MaxConnections", KeyKind::kNumber, true, Combine::kMin, 1, 65535, false,
     [](const L&) { return 1u; }, nullptr, &P::max_connections},
    {"MaxBurstLength", KeyKind::kNumber, true, Combine::kMin, 512, 16777215, false,
     [](const L& l) { return l.max_burst_length; }, nullptr, &P::max_burst_length},
    {"FirstBurstLength", KeyKind::kNumber, true, Combine::kMin, 512, 16777215, false,
     [](const L& l) { return l.first_burst_length; }, nullptr, &P::first_burst_length},
    {"MaxOutstandingR2T", KeyKind::kNumber, true, Combine::kMin, 1, 65535, false,
     [](const L& l) { return l.max_outstanding_r2t; }, nullptr, &P::max_outstanding_r2t},
    {"DefaultTime2Wait", KeyKind::kNumber, true, Combine::kMax, 0, 3600, false,
     [](const L& l) { return l.default_time2wait; }, nullptr, &P::default_time2wait},
    {"DefaultTime2Retain", KeyKind::kNumber, true, Combine::kMin, 0, 3600, false,
     [](const L& l) { return l.default_time2retain; }, nullptr, &P::default_time2retain},
    {"ErrorRecoveryLevel", KeyKind::kNumber, true, Combine::kMin, 0, 2, false,
     [](const L&) { return 0u; }, nullptr, &P::error_recovery_level},
};

const KeyRule* FindRule(std::string_view key) {
  for (const auto& rule : kRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// The first of the offered digests that we support, in the initiator's order.
std::optional<bool> ChooseDigest(std::string_view offered) {
  std::string_view rest = offered;
  for (;;) {
    const auto comma = rest.find(',');
    const auto item = Trimmed(rest.substr(0, comma));
    if (item == "CRC32C") return true;
    if (item == "None") return false;
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

// The answer to a key its rule allows here, or nullopt when the value is not acceptable.
std::optional<std::string> Apply(const KeyRule& rule, std::string_view value,
                                 const TargetLimits& limits, SessionParams& params) {
  switch (rule.kind) {
    case KeyKind::kDeclaration: {
      const auto n = ParseNumber(value);
      if (!n || *n < rule.min || *n > rule.max) return std::nullopt;
      params.*rule.number = static_cast<std::uint32_t>(*n);
      return std::string();
    }
    case KeyKind::kDigest: {
      const auto chosen = ChooseDigest(value);
      if (!chosen) return std::nullopt;
      params.*rule.flag = *chosen;
      return std::string(*chosen ? "CRC32C" : "None");
    }
    case KeyKind::kBoolean: {
      const auto theirs = ParseBool(value);
      if (!theirs) return std::nullopt;
      const bool result =
          rule.combine == Combine::kOr ? rule.our_flag || *theirs : rule.our_flag && *theirs;
      params.*rule.flag = result;
      return std::string(BoolText(result));
    }
    case KeyKind::kNumber: {
      const auto n = ParseNumber(value);
      if (!n || *n < rule.min || *n > rule.max) return std::nullopt;
      const auto theirs = static_cast<std::uint32_t>(*n);
      const std::uint32_t ours = rule.our_number(limits);
      const std::uint32_t result =
          rule.combine == Combine::kMin ? std::min(theirs, ours) : std::max(theirs, ours);
      params.*rule.number = result;
      return std::to_string(result);
    }
    case KeyKind::kObsoleteSwitch:
      if (!ParseBool(value)) return std::nullopt;
      return std::string("No");
    case KeyKind::kObsoleteValue:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool NegotiateKey(const KeyValue& kv, NegotiationPhase phase, const TargetLimits& limits,
                  SessionParams& params, std::string& reply) {
  if (IsSessionKey(kv.key)) return false;
  const KeyRule* rule = FindRule(kv.key);
  if (rule == nullptr) {
    AppendKey(reply, kv.key, "NotUnderstood");
    return true;
  }
  // Keys that may only be negotiated at login are refused after it; a declaration may come
  // at any time.
  std::optional<std::string> answer;
  if (phase == NegotiationPhase::kLogin || !rule->login_only) {
    answer = Apply(*rule, kv.value, limits, params);
  }
  if (!answer) {
    AppendKey(reply, kv.key, "Reject");
  } else if (!answer->empty()) {
    AppendKey(reply, kv.key, *answer);
  }
  return true;
}

void FinishNegotiation(SessionParams& params) {
  params.first_burst_length = std::min(params.first_burst_length, params.max_burst_length);
}

}  // namespace vandelor::iscsi
