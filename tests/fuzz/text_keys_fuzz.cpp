// The key=value text of Login and Text PDUs and the negotiation of the operational keys: what
// parses must print back to the same text, every answer the target gives must itself be valid
// text naming only keys that were asked, and the negotiated values must stay within the
// protocol's ranges and the target's limits, whatever the initiator offers.
//
// Input: one byte (bit 0: the full feature phase instead of the login), then a data segment.
#include <charconv>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "iscsi/pdu/text_codec.h"
#include "iscsi/session/negotiation.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor::iscsi;
using vandelor::fuzz::ByteReader;

namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reference reading of a decimal number: what ParseNumber must agree with.
void CheckNumber(std::string_view text) {
  const auto parsed = ParseNumber(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t v = 0;
    const auto digits = text.substr(2);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    const bool whole = error == std::errc() && end == digits.data() + digits.size() &&
                       digits.size() <= 16 && digits.front() != '+' && digits.front() != '-';
    FUZZ_CHECK(parsed.has_value() == whole);
    if (whole) FUZZ_CHECK(*parsed == v);
    return;
  }
  std::uint64_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  const bool whole = !text.empty() && error == std::errc() && end == text.data() + text.size() &&
                     text.size() <= 20;
  FUZZ_CHECK(parsed.has_value() == whole);
  if (whole) FUZZ_CHECK(*parsed == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  ByteReader in({bytes, size});
  const auto phase =
      (in.Byte() & 1) != 0 ? NegotiationPhase::kFullFeature : NegotiationPhase::kLogin;
  const auto text = in.Rest();

  const auto keys = ParseTextData(text);
  if (!keys) return 0;

  // What parsed prints back to text that parses the same.
  std::string printed;
  std::set<std::string> asked;
  for (const auto& kv : *keys) {
    FUZZ_CHECK(!kv.key.empty());
    FUZZ_CHECK(kv.key.find('\0') == std::string::npos && kv.value.find('\0') == std::string::npos);
    AppendKey(printed, kv.key, kv.value);
    asked.insert(kv.key);
    if (kv.value.size() <= 24) CheckNumber(kv.value);
  }
  const auto again = ParseTextData(Bytes(printed));
  FUZZ_CHECK(again.has_value() && again->size() == keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    FUZZ_CHECK((*again)[i].key == (*keys)[i].key && (*again)[i].value == (*keys)[i].value);
  }

  const TargetLimits limits;
  SessionParams params;
  std::string reply;
  for (const auto& kv : *keys) NegotiateKey(kv, phase, limits, params, reply);
  FinishNegotiation(params);

  // The answer is text an initiator can read, and answers only what was asked.
  const auto answered = ParseTextData(Bytes(reply));
  FUZZ_CHECK(answered.has_value());
  for (const auto& kv : *answered) FUZZ_CHECK(asked.count(kv.key) == 1);

  // One connection per session, no error recovery, and nothing beyond what the target offers.
  FUZZ_CHECK(params.max_connections == 1);
  FUZZ_CHECK(params.error_recovery_level == 0);
  FUZZ_CHECK(params.initiator_max_recv_data_segment_length >= 512 &&
             params.initiator_max_recv_data_segment_length <= 16777215);
  FUZZ_CHECK(params.max_burst_length >= 512 && params.max_burst_length <= limits.max_burst_length);
  FUZZ_CHECK(params.first_burst_length >= 512 &&
             params.first_burst_length <= params.max_burst_length);
  FUZZ_CHECK(params.max_outstanding_r2t >= 1 &&
             params.max_outstanding_r2t <= limits.max_outstanding_r2t);
  FUZZ_CHECK(params.default_time2wait <= 3600 && params.default_time2retain <= 3600);
  FUZZ_CHECK(params.data_pdu_in_order && params.data_sequence_in_order);
  return 0;
}
