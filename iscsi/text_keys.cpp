/*
 * Reads and writes the key=value text of iSCSI login and text requests, and negotiates each key
 * against the target's limits. ParseTextData splits the NUL-separated bytes into KeyValue pairs.
 * NegotiateKey is called once per pair: it updates SessionParams and appends any answer to a reply
 * buffer in the same format through AppendKey. FinishNegotiation runs after the last pair to
 * reconcile values that depend on each other. Numbers go through ParseNumber, which accepts
 * decimal or 0x hex.
 */
#include "iscsi/text_keys.h"

#include <algorithm>
#include <cctype>

namespace vandelor::iscsi {
namespace {

// The key-name characters, and '#' of the public extension keys (X#name).
bool KeyCharOk(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
         c == '@' || c == '_' || c == '#';
}

// Strips spaces only; tabs and other whitespace stay part of the item.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Case-sensitive: "yes" or "YES" gives nullopt, which callers answer with Reject.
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

// Bounds are inclusive; a value outside them is answered Reject.
struct NumberRule {
  std::string_view key;
  std::uint64_t min;
  std::uint64_t max;
};

}  // namespace

// Returns nullopt for the whole buffer on any malformed pair, so the caller never sees a partial
// list. An empty buffer gives an empty list, and the last pair need not end in NUL because the
// scan also stops at the buffer's end.
std::optional<std::vector<KeyValue>> ParseTextData(std::span<const std::uint8_t> data) {
  std::vector<KeyValue> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = pos;
    while (end < data.size() && data[end] != 0) ++end;
    const std::string_view pair(reinterpret_cast<const char*>(data.data()) + pos, end - pos);
    // Skips the NUL; when the pair ran to the buffer's end this moves past size, which ends the
    // loop.
    pos = end + 1;
    if (pair.empty()) {
      // Trailing NULs (padding) end the list; a NUL between pairs is malformed.
      for (std::size_t i = end; i < data.size(); ++i)
        if (data[i] != 0) return std::nullopt;
      break;
    }
    // A pair without '=' or with an empty key is malformed; an empty value after '=' is kept as an
    // empty string.
    const auto eq = pair.find('=');
    // A key longer than the 63 characters a key may have is still a key: not understood.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const auto key = pair.substr(0, eq);
    if (!std::all_of(key.begin(), key.end(), KeyCharOk)) return std::nullopt;
    // Everything after the first '=' is the value, so "a=b=c" gives key "a" and value "b=c".
    out.push_back({std::string(key), std::string(pair.substr(eq + 1))});
  }
  return out;
}

// Writes the same key=value NUL form that ParseTextData reads.
void AppendKey(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\0');
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  // Twenty characters are enough for any decimal uint64, whose maximum has 20 digits; longer text
  // fails before the loop.
  if (text.empty() || text.size() > 20) return std::nullopt;
  int base = 10;
  // Exactly "0x" is too short for hex and then fails as decimal on 'x'; "0x200" becomes hex "200",
  // which is 512.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
    // Sixteen hex digits fill 64 bits.
    if (text.size() > 16) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    std::uint64_t next;
    // Both steps are checked, so 18446744073709551616 fails rather than wrapping to 0.
    if (__builtin_mul_overflow(v, static_cast<std::uint64_t>(base), &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(d), &next)) {
      return std::nullopt;
    }
    v = next;
  }
  return v;
}

// Returns false only for session keys, leaving params and reply untouched; every other key returns
// true, with any answer appended to reply.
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
    // A valid value is recorded with no answer appended, since a declaration needs none.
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
    // Items that are neither CRC32C nor None are skipped; an empty or wholly unknown list leaves
    // chosen unset. For "Foo, None,CRC32C" the trimmed "None" is picked first.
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
    // Outside login, or with a value other than Yes or No, the key is refused and params stay
    // unchanged.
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
    // ParseBool's optional is tested only for having a value, so Yes and No both get No; a bad
    // value or any phase other than login gets Reject.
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
  // Each key matches at most one rule; a key matching none falls through to NotUnderstood.
  for (const auto& rule : kRules) {
    if (key != rule.key) continue;
    const auto n = ParseNumber(value);
    if (!login || !n || *n < rule.min || *n > rule.max) {
      answer("Reject");
      return true;
    }
    // Every rule maximum fits in 32 bits, so the cast keeps the value.
    const auto v = static_cast<std::uint32_t>(*n);
    std::uint32_t result = 0;
    if (key == "MaxConnections") {
      // Answered 1 whatever was offered.
      result = params.max_connections = 1;
    } else if (key == "MaxBurstLength") {
      // The smaller value wins: an offer of 262144 against a limit of 65536 is answered 65536.
      result = params.max_burst_length = std::min(v, limits.max_burst_length);
    } else if (key == "FirstBurstLength") {
      result = params.first_burst_length = std::min(v, limits.first_burst_length);
    } else if (key == "MaxOutstandingR2T") {
      result = params.max_outstanding_r2t = std::min(v, limits.max_outstanding_r2t);
    } else if (key == "DefaultTime2Wait") {
      // Here the larger value wins, the opposite of the other limits.
      result = params.default_time2wait = std::max(v, limits.default_time2wait);
    } else if (key == "DefaultTime2Retain") {
      result = params.default_time2retain = std::min(v, limits.default_time2retain);
    } else {
      // Only level 0 is ever agreed.
      result = params.error_recovery_level = 0;
    }
    answer(std::to_string(result));
    return true;
  }

  answer("NotUnderstood");
  return true;
}

void FinishNegotiation(SessionParams& params) {
  // Run once after the last key. FirstBurstLength may arrive before MaxBurstLength, so it can only
  // be capped now: 262144 with a MaxBurstLength of 65536 becomes 65536.
  params.first_burst_length = std::min(params.first_burst_length, params.max_burst_length);
}

}  // namespace vandelor::iscsi
