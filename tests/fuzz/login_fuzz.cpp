// The login phase as the target decides it, one request after another: the header checks,
// the text, the stages and who gets in. Beyond the sanitizers it holds the login to what it
// must never do: let a normal session in for another initiator than the allowed one, answer
// with text an initiator cannot read, reach the full feature phase other than by a transit to
// it, or refuse without a reason.
//
// Input: requests until the input ends, each
//   byte   the flags byte (T, C, CSG, NSG)
//   byte   bit 0 another ISID, bit 1 Version-min 1, bit 2 a TSIH, bit 3 a length beyond the
//          text (a text too long to buffer), bit 4 the initiator port holds that TSIH
//   2 bytes the text's length, then the text
#include <cstdint>
#include <span>
#include <string>

#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/text_codec.h"
#include "iscsi/session/login.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor::iscsi;
using vandelor::fuzz::ByteReader;

namespace {

constexpr char kTargetName[] = "vandelor";
constexpr char kAllowed[] = "iqn.2026-01.fuzz:initiator";
constexpr int kMostRequests = 16;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  ByteReader in({bytes, size});
  bool session_held = false;
  LoginPolicy policy;
  policy.target_name = kTargetName;
  policy.allowed_initiator = kAllowed;
  policy.session_exists = [&](const std::string&, std::uint16_t) { return session_held; };
  LoginNegotiation login(policy);

  for (int i = 0; i < kMostRequests && !in.empty(); ++i) {
    const std::uint8_t flags = in.Byte();
    const std::uint8_t misc = in.Byte();
    const auto text = in.Take(in.Number<std::uint16_t>());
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
    const LoginReply reply = login.Step(request, text);
    if (reply.kind == LoginReply::Kind::kRefuse) {
      FUZZ_CHECK(reply.status_class != 0 && !reply.reason.empty());
      return 0;
    }
    FUZZ_CHECK(reply.status_class == 0);
    // Whatever the initiator sent, the answer is text it can read.
    const auto answer = ParseTextData(Bytes(reply.keys));
    FUZZ_CHECK(answer.has_value());
    if (reply.kind == LoginReply::Kind::kAcknowledge) {
      FUZZ_CHECK(reply.keys.empty());
      continue;
    }
    FUZZ_CHECK(!login.initiator_name().empty());
    if (reply.kind == LoginReply::Kind::kComplete) {
      FUZZ_CHECK(request.transit() && request.nsg() == LoginStage::kFullFeature);
      FUZZ_CHECK(reply.transit && reply.nsg == LoginStage::kFullFeature);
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
