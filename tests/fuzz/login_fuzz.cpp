// The login phase as the target decides it, one request after another: the header checks,
// the text, the stages and who gets in. Beyond the sanitizers it holds the login to what it
// must never do: let a normal session in for another initiator than the allowed one, answer
// with text an initiator cannot read or in a response longer than it takes, reach the full feature
// phase other than by a transit to it or, with CHAP required, without the initiator proving it
// knows the secret, or refuse without a reason.
//
// Input: one byte (bit 0: CHAP required, target_pwd set; bit 1: initiator_pwd set too), then
// requests until the input ends, each
//   byte   the flags byte (T, C, CSG, NSG)
//   byte   bit 0 another ISID, bit 1 Version-min 1, bit 2 a TSIH, bit 3 a length beyond the
//          text (a text too long to buffer), bit 4 the initiator port holds that TSIH, bit 5
//          CHAP_N and the right CHAP_R for the last challenge follow the text (the fuzzer
//          cannot compute a digest; this lets it past authentication to what comes after)
//   2 bytes the text's length, then the text
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/text_codec.h"
#include "iscsi/session/chap.h"
#include "iscsi/session/continued_text.h"
#include "iscsi/session/login.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor::iscsi;
using vandelor::fuzz::ByteReader;

namespace {

constexpr char kTargetName[] = "vandelor";
constexpr char kAllowed[] = "iqn.2026-01.fuzz:initiator";
constexpr char kTargetSecret[] = "fuzz-target-secret";
constexpr char kInitiatorSecret[] = "fuzz-initiator-secret";
constexpr int kMostRequests = 16;

// The last challenge the target sent, and the algorithm it chose.
struct Challenge {
  std::optional<ChapAlgorithm> algorithm;
  std::optional<std::uint8_t> identifier;
  std::vector<std::uint8_t> challenge;

  void Note(const std::vector<KeyValue>& keys) {
    for (const auto& kv : keys) {
      if (kv.key == "CHAP_A") {
        if (kv.value == "5") algorithm = ChapAlgorithm::kMd5;
        if (kv.value == "7") algorithm = ChapAlgorithm::kSha256;
      } else if (kv.key == "CHAP_I") {
        if (const auto n = ParseNumber(kv.value); n && *n <= 255) {
          identifier = static_cast<std::uint8_t>(*n);
        }
      } else if (kv.key == "CHAP_C") {
        if (auto c = DecodeBinaryValue(kv.value, kMaxChapBinary)) challenge = std::move(*c);
      }
    }
  }
  // The initiator's right answer, as text to add to a request.
  std::string Answer() const {
    std::string text;
    if (!algorithm || !identifier) return text;
    AppendKey(text, "CHAP_N", kAllowed);
    AppendKey(text, "CHAP_R",
              HexBinaryValue(ChapDigest(*algorithm, *identifier, kTargetSecret, challenge)));
    return text;
  }
};

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  ByteReader in({bytes, size});
  const std::uint8_t settings = in.Byte();
  bool session_held = false;
  LoginPolicy policy;
  AllowedHost& host = policy.access.emplace_back();
  host.target_name = kTargetName;
  host.initiator_name = kAllowed;
  const bool chap_required = (settings & 1) != 0;
  if (chap_required) host.target_secret = kTargetSecret;
  if ((settings & 2) != 0) host.initiator_secret = kInitiatorSecret;
  policy.session_exists = [&](const std::string&, std::uint16_t) { return session_held; };
  LoginNegotiation login(policy);
  Challenge challenge;
  std::string text;
  std::string answer_text;  // the parts of an answer so far

  for (int i = 0; i < kMostRequests && !in.empty(); ++i) {
    const std::uint8_t flags = in.Byte();
    const std::uint8_t misc = in.Byte();
    const auto given = in.Take(in.Number<std::uint16_t>());
    text.assign(given.begin(), given.end());
    if ((misc & 0x20) != 0) text += challenge.Answer();
    session_held = (misc & 0x10) != 0;

    Bhs request;
    request.Reset(op::kLogin, flags);
    request.set_immediate(true);
    request.set_isid({0x80, 0, 0, 0x23, 0x45, static_cast<std::uint8_t>((misc & 1) != 0 ? i : 0)});
    request.set_version_min((misc & 2) != 0 ? 1 : 0);
    request.set_tsih((misc & 4) != 0 ? 1 : 0);
    request.set_itt(1);
    request.set_data_segment_length(static_cast<std::uint32_t>(text.size()) +
                                    ((misc & 8) != 0 ? 0x10000u : 0u));

    if (const auto refusal = login.CheckHeader(request)) {
      FUZZ_CHECK(refusal->kind == LoginReply::Kind::kRefuse);
      FUZZ_CHECK(refusal->status_class != 0 && !refusal->reason.empty());
      return 0;
    }
    const LoginReply reply = login.Step(request, Bytes(text));
    if (reply.kind == LoginReply::Kind::kRefuse) {
      FUZZ_CHECK(reply.status_class != 0 && !reply.reason.empty());
      return 0;
    }
    FUZZ_CHECK(reply.status_class == 0);
    // Every response fits the default MaxRecvDataSegmentLength of the login; a longer
    // answer comes in parts, with the C bit and without the T bit on all but the last.
    FUZZ_CHECK(reply.keys.size() <= kLoginMaxRecvDataSegmentLength);
    answer_text += reply.keys;
    if (reply.continue_text) {
      FUZZ_CHECK(reply.kind == LoginReply::Kind::kProceed && !reply.transit);
      continue;
    }
    // Whatever the initiator sent, the answer, its parts joined, is text it can read.
    const auto answer = ParseTextData(Bytes(answer_text));
    answer_text.clear();
    FUZZ_CHECK(answer.has_value());
    challenge.Note(*answer);
    if (reply.kind == LoginReply::Kind::kAcknowledge) {
      FUZZ_CHECK(reply.keys.empty());
      continue;
    }
    FUZZ_CHECK(!login.initiator_name().empty());
    if (reply.kind == LoginReply::Kind::kComplete) {
      FUZZ_CHECK(request.transit() && request.nsg() == LoginStage::kFullFeature);
      FUZZ_CHECK(reply.transit && reply.nsg == LoginStage::kFullFeature);
      // With target_pwd set, nobody gets in without proving it knows the secret.
      if (chap_required) FUZZ_CHECK(!login.authentication().empty());
      // Only the allowed initiator gets a normal session.
      if (!login.discovery()) {
        FUZZ_CHECK(login.allowed());
        FUZZ_CHECK(SameName(login.initiator_name(), kAllowed));
      }
      const SessionParams& p = login.params();
      FUZZ_CHECK(p.first_burst_length <= p.max_burst_length);
      FUZZ_CHECK(p.max_connections == 1 && p.error_recovery_level == 0);
      return 0;
    }
    FUZZ_CHECK(reply.kind == LoginReply::Kind::kProceed);
  }
  return 0;
}
