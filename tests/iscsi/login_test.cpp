// The login as a step function: requests in, status and reason out, without a socket.
#include "iscsi/session/login.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "iscsi/pdu/text_codec.h"
#include "iscsi/session/chap.h"

namespace vandelor::iscsi {
namespace {

// The ISID that Header builds from isid_last 1 is written as 801234560001, which is the middle
// part of the key that Policy's session_exists expects.
constexpr char kInitiator[] = "iqn.2026-01.test:initiator";
constexpr char kTarget[] = "iqn.2026-01.test:target";
// The only TSIH that Policy's session_exists accepts, and only with the matching key; any other
// nonzero TSIH, such as 77, is a session that does not exist.
constexpr std::uint16_t kExistingTsih = 9;

// Gives a fresh policy for each login: one access entry that joins kInitiator to kTarget, with
// both strings after the initiator empty; ChapPolicy fills those two in as secrets.
LoginPolicy Policy() {
  LoginPolicy p;
  p.access.push_back({kTarget, 1, kInitiator, "", ""});
  // Answers true only for TSIH 9 with the key "initiator,ISID-hex,target"; so a request with
  // isid_last 2 turns the key's middle into 801234560002 and is refused.
  p.session_exists = [](const std::string& key, std::uint16_t tsih) {
    return tsih == kExistingTsih && key == std::string(kInitiator) + ",801234560001," + kTarget;
  };
  return p;
}

// The defaults make one request that goes from the operational stage straight to full feature with
// T set, a TSIH of 0 and version_min 0. The cases fill fields by position in this order; for
// example, {kNormal, kOperational, kFullFeature, true, 0, 1} sets version_min to 1.
struct Request {
  std::vector<KeyValue> keys;
  LoginStage csg = LoginStage::kOperational;
  LoginStage nsg = LoginStage::kFullFeature;
  bool transit = true;
  std::uint16_t tsih = 0;
  std::uint8_t version_min = 0;
  std::uint8_t isid_last = 1;
};

// The data segment length comes from the caller, not from any text, so tests can declare half a
// text, or a length of 65537 with nothing behind it.
Bhs Header(const Request& r, std::uint32_t text_length) {
  Bhs b;
  b.Reset(op::kLogin, 0);
  b.set_immediate(true);
  b.set_login_stages(r.transit, r.csg, r.nsg);
  // Only the last ISID byte varies; the ISID changes test uses this byte, as does the test that
  // uses another port's session.
  b.set_isid({0x80, 0x12, 0x34, 0x56, 0x00, r.isid_last});
  b.set_tsih(r.tsih);
  b.set_version_min(r.version_min);
  b.set_data_segment_length(text_length);
  return b;
}

// Runs the requests through one login; the last reply.
LoginReply RunLogin(LoginNegotiation& login, const std::vector<Request>& requests) {
  // A default reply is returned if the list is empty; a refusal at the header check stops the run
  // before Step sees that request's text.
  LoginReply reply;
  for (const auto& r : requests) {
    std::string text;
    for (const auto& kv : r.keys) AppendKey(text, kv.key, kv.value);
    const Bhs bhs = Header(r, static_cast<std::uint32_t>(text.size()));
    // CheckHeader runs first, as it would on a connection; the text after a refused header is
    // never handed to Step.
    if (auto refusal = login.CheckHeader(bhs)) return *refusal;
    reply = login.Step(bhs, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (reply.kind == LoginReply::Kind::kRefuse) return reply;
  }
  return reply;
}

// The three keys that a normal session to kTarget needs; a case that leaves one out is refused for
// a missing parameter.
const std::vector<KeyValue> kNormal = {
    {"InitiatorName", kInitiator}, {"SessionType", "Normal"}, {"TargetName", kTarget}};

TEST(LoginTest, RequestsGetTheirStatusAndReason) {
  using S = LoginStage;
  struct Case {
    const char* what;
    std::vector<Request> requests;
    LoginReply::Kind kind;
    std::uint8_t detail;  // for a refusal
    const char* reason;   // a part of it
  };
  // In "over two requests", the first request holds the operational stage without T; the second,
  // empty request with default fields then transits and completes, using the keys that the first
  // request gave.
  const Case cases[] = {
      {"straight to full feature", {{kNormal}}, LoginReply::Kind::kComplete, 0, ""},
      {"security stage, AuthMethod None",
       {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP,None"}},
         S::kSecurity,
         S::kOperational}},
       LoginReply::Kind::kProceed,
       0,
       ""},
      {"a stranger",
       {{{{"InitiatorName", "iqn.x:stranger"}, {"TargetName", kTarget}}}},
       LoginReply::Kind::kRefuse,
       login_status::kAuthorizationFailure,
       "not allowed"},
      {"a stranger's discovery session is let in",
       {{{{"InitiatorName", "iqn.x:stranger"}, {"SessionType", "Discovery"}}}},
       LoginReply::Kind::kComplete,
       0,
       ""},
      {"another target",
       {{{{"InitiatorName", kInitiator}, {"TargetName", "iqn.x:elsewhere"}}}},
       LoginReply::Kind::kRefuse,
       login_status::kNotFound,
       "not found"},
      {"no TargetName",
       {{{{"InitiatorName", kInitiator}}}},
       LoginReply::Kind::kRefuse,
       login_status::kMissingParameter,
       "no TargetName"},
      {"no InitiatorName",
       {{{{"TargetName", kTarget}}}},
       LoginReply::Kind::kRefuse,
       login_status::kMissingParameter,
       "no InitiatorName"},
      {"CHAP only",
       {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP"}},
         S::kSecurity,
         S::kOperational}},
       LoginReply::Kind::kRefuse,
       login_status::kAuthenticationFailure,
       "authentication"},
      {"AuthMethod outside the security stage",
       {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "None"}}}},
       LoginReply::Kind::kRefuse,
       login_status::kAuthenticationFailure,
       "authentication"},
      {"an unknown SessionType",
       {{{{"InitiatorName", kInitiator}, {"SessionType", "Other"}}}},
       LoginReply::Kind::kRefuse,
       login_status::kMiscellaneous,
       "SessionType"},
      {"a newer protocol version",
       {{kNormal, S::kOperational, S::kFullFeature, true, 0, 1}},
       LoginReply::Kind::kRefuse,
       login_status::kUnsupportedVersion,
       "version"},
      {"a session that does not exist",
       {{kNormal, S::kOperational, S::kFullFeature, true, 77}},
       LoginReply::Kind::kRefuse,
       login_status::kSessionDoesNotExist,
       "does not exist"},
      {"the port's own session goes on",
       {{kNormal, S::kOperational, S::kFullFeature, true, kExistingTsih}},
       LoginReply::Kind::kComplete,
       0,
       ""},
      {"another port's session",
       {{kNormal, S::kOperational, S::kFullFeature, true, kExistingTsih, 0, 2}},
       LoginReply::Kind::kRefuse,
       login_status::kSessionDoesNotExist,
       "does not exist"},
      {"the reserved stage",
       {{kNormal, S::kReserved, S::kFullFeature}},
       LoginReply::Kind::kRefuse,
       login_status::kMiscellaneous,
       "out of order"},
      {"the full feature phase as the current stage, without transit",
       {{kNormal, S::kFullFeature, S::kFullFeature, false}},
       LoginReply::Kind::kRefuse,
       login_status::kMiscellaneous,
       "out of order"},
      {"a transit backwards",
       {{kNormal, S::kOperational, S::kSecurity}},
       LoginReply::Kind::kRefuse,
       login_status::kMiscellaneous,
       "out of order"},
      {"back to security after the operational stage",
       {{kNormal, S::kOperational, S::kOperational, false}, {{}, S::kSecurity, S::kOperational}},
       LoginReply::Kind::kRefuse,
       login_status::kMiscellaneous,
       "out of order"},
      {"the ISID changes",
       {{kNormal, S::kOperational, S::kOperational, false},
        {{}, S::kOperational, S::kFullFeature, true, 0, 0, 7}},
       LoginReply::Kind::kRefuse,
       login_status::kMiscellaneous,
       "ISID"},
      {"over two requests",
       {{kNormal, S::kOperational, S::kOperational, false}, {{}}},
       LoginReply::Kind::kComplete,
       0,
       ""},
  };
  // Each case gets a new negotiation, so the state of one case never carries into the next.
  for (const auto& c : cases) {
    LoginNegotiation login(Policy());
    const LoginReply reply = RunLogin(login, c.requests);
    EXPECT_EQ(reply.kind, c.kind) << c.what << ": " << reply.reason;
    // Every refusal is expected in the initiator error class, and its reason is matched by a
    // substring only.
    if (c.kind == LoginReply::Kind::kRefuse) {
      EXPECT_EQ(reply.status_class, login_status::kInitiatorError) << c.what;
      EXPECT_EQ(reply.status_detail, c.detail) << c.what;
      EXPECT_NE(reply.reason.find(c.reason), std::string::npos) << c.what << ": " << reply.reason;
    } else {
      EXPECT_EQ(reply.status_class, login_status::kSuccess) << c.what;
    }
  }
}

// The text is cut at half its byte count, which may split a key or value in two; the login must
// join the parts before it parses them.
TEST(LoginTest, TextContinuedOverRequestsIsAnsweredOnceWhole) {
  LoginNegotiation login(Policy());
  std::string text;
  for (const auto& kv : kNormal) AppendKey(text, kv.key, kv.value);
  AppendKey(text, "MaxBurstLength", "65536");
  const std::size_t half = text.size() / 2;
  Request r{{}};
  Bhs first = Header(r, static_cast<std::uint32_t>(half));
  // The first part carries C and not T; the negotiation only acknowledges it, with no keys, until
  // the rest arrives.
  first.set_flag(flag::kContinue, true);
  first.set_flag(flag::kTransit, false);
  ASSERT_FALSE(login.CheckHeader(first));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const LoginReply ack = login.Step(first, {bytes, half});
  EXPECT_EQ(ack.kind, LoginReply::Kind::kAcknowledge);
  EXPECT_TRUE(ack.keys.empty());
  // The second header keeps the defaults, with T set and C clear, so the whole text is answered at
  // once and the login completes.
  const Bhs second = Header(r, static_cast<std::uint32_t>(text.size() - half));
  ASSERT_FALSE(login.CheckHeader(second));
  const LoginReply done = login.Step(second, {bytes + half, text.size() - half});
  ASSERT_EQ(done.kind, LoginReply::Kind::kComplete) << done.reason;
  const auto keys =
      ParseTextData({reinterpret_cast<const std::uint8_t*>(done.keys.data()), done.keys.size()});
  ASSERT_TRUE(keys);
  std::vector<std::string> names;
  for (const auto& kv : *keys) names.push_back(kv.key);
  // Only these three keys come back, in this order; the name and target keys get no answer.
  EXPECT_EQ(names, (std::vector<std::string>{"MaxBurstLength", "TargetPortalGroupTag",
                                             "MaxRecvDataSegmentLength"}));
  EXPECT_EQ(login.params().max_burst_length, 65536u);
  // The initiator port is the initiator name, a comma, and the ISID in hex.
  EXPECT_EQ(login.initiator_port(), std::string(kInitiator) + ",801234560001");
}

TEST(LoginTest, TextTooLongToBufferIsRefusedBeforeItIsRead) {
  LoginNegotiation login(Policy());
  // 65537 is one byte more than 65536; the header alone brings a refusal, before any text would be
  // read.
  const auto refusal = login.CheckHeader(Header({{}}, 65537));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status_detail, login_status::kMiscellaneous);
}

// A request of `keys` unknown keys, each answered NotUnderstood: an answer longer than any
// limit of the login.
Request ManyKeys(int keys, const char* declared) {
  // Starting from kNormal lets the login succeed, so only the size of the answer is under test;
  // the declared MaxRecvDataSegmentLength comes before the vendor keys.
  Request r{kNormal};
  if (declared != nullptr) r.keys.push_back({"MaxRecvDataSegmentLength", declared});
  for (int i = 0; i < keys; ++i) r.keys.push_back({"Vendor.K" + std::to_string(i), "1"});
  return r;
}

// Sends a request with no text. The C bit is set only when a caller asks for it, and the header
// check can refuse the request on its own.
LoginReply Empty(LoginNegotiation& login, const Request& r, bool continued = false) {
  Bhs bhs = Header(r, 0);
  bhs.set_flag(flag::kContinue, continued);
  if (auto refusal = login.CheckHeader(bhs)) return *refusal;
  return login.Step(bhs, {});
}

TEST(LoginTest, AnAnswerPastTheLoginLimitComesInPartsAskedForWithEmptyRequests) {
  struct Case {
    const char* declared;  // the initiator's MaxRecvDataSegmentLength, if it gives one
    std::size_t limit;
    bool asks_with_t = true;  // the empty requests for the parts carry the T bit
  };
  // During login the protocol's default of 8192 holds; a smaller declaration holds at once.
  const Case cases[] = {{nullptr, 8192}, {"512", 512}, {"262144", 8192}, {nullptr, 8192, false}};
  for (const auto& c : cases) {
    LoginNegotiation login(Policy());
    // Each of the 3000 answers takes at least 24 bytes, so the answer is over 72000 bytes; with a
    // limit of 8192, that takes at least 9 parts.
    const Request request = ManyKeys(3000, c.declared);
    const Request ask{{}, LoginStage::kOperational, LoginStage::kFullFeature, c.asks_with_t};
    std::vector<LoginReply> parts = {RunLogin(login, {request})};
    // The cap of 1000 parts ends the loop if continue_text never clears.
    while (parts.back().continue_text && parts.size() < 1000) {
      parts.push_back(Empty(login, ask));
    }
    if (!c.asks_with_t) {
      // The last part answers a request without T, so it has none; the session begins once
      // an empty request asks to move on, however many come without T first.
      for (int i = 0; i < 2; ++i) {
        // On the first pass, the last text part is checked; on the second, another empty request
        // without T, which must get a Proceed with no keys.
        const LoginReply& waiting = i == 0 ? parts.back() : Empty(login, ask);
        EXPECT_EQ(waiting.kind, LoginReply::Kind::kProceed) << waiting.reason;
        EXPECT_FALSE(waiting.transit);
        EXPECT_FALSE(waiting.continue_text);
        EXPECT_EQ(waiting.csg, LoginStage::kOperational);
        if (i > 0) {
          EXPECT_EQ(waiting.keys, "");
        }
      }
      // Default fields set T, so this empty request moves the login to full feature; its reply has
      // to carry no keys again.
      parts.push_back(Empty(login, {{}, LoginStage::kOperational, LoginStage::kFullFeature}));
      EXPECT_EQ(parts.back().keys, "") << "the answer is not given twice";
    }
    ASSERT_GT(parts.size(), 1u) << c.limit;
    std::string joined;
    // In the case without T, the final completing reply holds no text and is left out of the parts
    // that get joined.
    const std::size_t text_parts = parts.size() - (c.asks_with_t ? 0 : 1);
    for (std::size_t i = 0; i < text_parts; ++i) {
      const LoginReply& p = parts[i];
      const bool last = i + 1 == text_parts;
      EXPECT_LE(p.keys.size(), c.limit) << "part " << i;
      EXPECT_EQ(p.continue_text, !last) << "part " << i;
      if (!last) {
        EXPECT_EQ(p.kind, LoginReply::Kind::kProceed) << "part " << i << ": " << p.reason;
        EXPECT_FALSE(p.transit) << "no T bit beside the C bit, part " << i;
        EXPECT_EQ(p.csg, LoginStage::kOperational);
        // Parts are filled to the limit exactly; so with 512, every part but the last is 512
        // bytes.
        EXPECT_EQ(p.keys.size(), c.limit) << "parts but the last are full";
      }
      joined += p.keys;
    }
    // In the case with T, the last text part is itself the completion.
    ASSERT_EQ(parts.back().kind, LoginReply::Kind::kComplete) << parts.back().reason;
    EXPECT_TRUE(parts.back().transit);
    EXPECT_EQ(parts.back().nsg, LoginStage::kFullFeature);
    const auto keys =
        ParseTextData({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()});
    ASSERT_TRUE(keys) << "the parts join into text";
    std::map<std::string, std::string> answered;
    for (const auto& kv : *keys) answered[kv.key] = kv.value;
    // The 3000 vendor keys, plus TargetPortalGroupTag and MaxRecvDataSegmentLength, give 3002
    // answered keys.
    EXPECT_EQ(answered.size(), 3000u + 2u);
    EXPECT_EQ(answered.at("Vendor.K2999"), "NotUnderstood");
    EXPECT_EQ(answered.at("TargetPortalGroupTag"), "1");
    // The initiator's declaration is kept as given, even 262144; only the size of the parts during
    // login stays at 8192.
    EXPECT_EQ(login.params().initiator_max_recv_data_segment_length,
              c.declared ? std::stoul(c.declared) : 8192u);
  }
}

TEST(LoginTest, WhileAnAnswerComesInPartsOnlyEmptyRequestsOfItsStageAreTaken) {
  using S = LoginStage;
  struct Case {
    const char* what;
    Request next;
    bool continued;
  };
  // Each case comes while parts are still owed. A request with text, an empty request with C, and
  // a request whose current stage is full feature are all refused.
  const Case cases[] = {
      {"a request with text",
       {{{"MaxBurstLength", "65536"}}, S::kOperational, S::kFullFeature},
       false},
      {"an empty request with the C bit", {{}, S::kOperational, S::kOperational, false}, true},
      {"an empty request of another stage", {{}, S::kFullFeature, S::kFullFeature, false}, false},
  };
  for (const auto& c : cases) {
    LoginNegotiation login(Policy());
    // 1000 keys at 24 bytes or more make over 24000 bytes, which is more than 8192, so
    // continue_text must be set before the next request.
    ASSERT_TRUE(RunLogin(login, {ManyKeys(1000, nullptr)}).continue_text) << c.what;
    LoginReply reply;
    if (c.next.keys.empty()) {
      reply = Empty(login, c.next, c.continued);
    } else {
      reply = RunLogin(login, {c.next});
    }
    EXPECT_EQ(reply.kind, LoginReply::Kind::kRefuse) << c.what;
    EXPECT_EQ(reply.status_class, login_status::kInitiatorError) << c.what;
  }
  // The C bit asks for an answer to the text so far, so it cannot go with a transit.
  LoginNegotiation login(Policy());
  // This uses a fresh negotiation with no parts owed, so the refusal comes from C and T together.
  const LoginReply both = Empty(login, {{}, S::kOperational, S::kFullFeature, true}, true);
  EXPECT_EQ(both.kind, LoginReply::Kind::kRefuse);
  EXPECT_NE(both.reason.find("the C and the T bit"), std::string::npos) << both.reason;
}

// With target_pwd set, CHAP in the security stage is the only way in.
LoginPolicy ChapPolicy() {
  LoginPolicy p = Policy();
  p.access[0].target_secret = "target secret 1";
  p.access[0].initiator_secret = "initiator secret 2";
  return p;
}

TEST(LoginTest, WithATargetSecretEveryWayAroundChapIsRefused) {
  using S = LoginStage;
  const std::vector<KeyValue> offer_chap = {
      {"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP,None"}};
  struct Case {
    const char* what;
    std::vector<Request> requests;
    const char* reason;
  };
  // The cases cover skipping the security stage, choosing None, giving CHAP keys before
  // AuthMethod, leaving with the challenge unanswered, offering only unknown algorithms, and
  // answering before any challenge.
  const Case cases[] = {
      {"AuthMethod None",
       {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "None"}},
         S::kSecurity,
         S::kOperational}},
       "CHAP is required"},
      {"no security stage", {{kNormal}}, "skipped authentication"},
      {"no security stage, discovery",
       {{{{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}}},
       "skipped authentication"},
      {"no AuthMethod",
       {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}}, S::kSecurity, S::kOperational}},
       "offers no AuthMethod"},
      {"CHAP keys before AuthMethod",
       {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"CHAP_A", "5"}},
         S::kSecurity,
         S::kSecurity,
         false}},
       "without AuthMethod CHAP"},
      {"on to the operational stage before the challenge is answered",
       {{offer_chap, S::kSecurity, S::kOperational},
        {{{"CHAP_A", "5"}}, S::kSecurity, S::kSecurity, false},
        {{}, S::kOperational, S::kFullFeature}},
       "skipped authentication"},
      {"unknown algorithms only",
       {{offer_chap, S::kSecurity, S::kOperational},
        {{{"CHAP_A", "6,99"}}, S::kSecurity, S::kSecurity, false}},
       "offers no algorithm"},
      {"a response to no challenge",
       {{offer_chap, S::kSecurity, S::kOperational},
        {{{"CHAP_N", kInitiator}, {"CHAP_R", "0x00112233445566778899aabbccddeeff"}},
         S::kSecurity,
         S::kOperational}},
       "before the target's challenge"},
  };
  for (const auto& c : cases) {
    LoginNegotiation login(ChapPolicy());
    const LoginReply reply = RunLogin(login, c.requests);
    EXPECT_EQ(reply.kind, LoginReply::Kind::kRefuse) << c.what;
    EXPECT_EQ(reply.status_class, login_status::kInitiatorError) << c.what;
    EXPECT_EQ(reply.status_detail, login_status::kAuthenticationFailure) << c.what;
    EXPECT_NE(reply.reason.find(c.reason), std::string::npos) << c.what << ": " << reply.reason;
    // A refusal never leaves the login marked as authenticated.
    EXPECT_EQ(login.authentication(), "") << c.what;
  }
}

TEST(LoginTest, ChapHoldsTheSecurityStageUntilTheInitiatorHasProvedItself) {
  using S = LoginStage;
  LoginNegotiation login(ChapPolicy());
  // Offering CHAP with T toward operational gets a Proceed with T cleared: the stage stays at
  // security until CHAP finishes.
  LoginReply reply = RunLogin(
      login, {{{{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP"}},
               S::kSecurity,
               S::kOperational}});
  ASSERT_EQ(reply.kind, LoginReply::Kind::kProceed) << reply.reason;
  EXPECT_FALSE(reply.transit) << "the initiator asked to move on; CHAP is still ahead";
  reply = RunLogin(login, {{{{"CHAP_A", "5"}}, S::kSecurity, S::kSecurity, false}});
  ASSERT_EQ(reply.kind, LoginReply::Kind::kProceed) << reply.reason;
  const auto parsed =
      ParseTextData({reinterpret_cast<const std::uint8_t*>(reply.keys.data()), reply.keys.size()});
  ASSERT_TRUE(parsed);
  std::map<std::string, std::string> keys;
  for (const auto& kv : *parsed) keys[kv.key] = kv.value;
  // The response is computed as MD5 over CHAP_I, the policy's target secret, and the decoded
  // CHAP_C, with the decoded challenge kept to at most 1024 bytes.
  const auto answer =
      ChapDigest(ChapAlgorithm::kMd5, static_cast<std::uint8_t>(std::stoi(keys.at("CHAP_I"))),
                 "target secret 1", *DecodeBinaryValue(keys.at("CHAP_C"), 1024));
  // Sending a correct CHAP_R with T set lets the security stage end; the reply then carries T and
  // names operational as the next stage.
  reply = RunLogin(login, {{{{"CHAP_N", kInitiator}, {"CHAP_R", HexBinaryValue(answer)}},
                            S::kSecurity,
                            S::kOperational}});
  ASSERT_EQ(reply.kind, LoginReply::Kind::kProceed) << reply.reason;
  EXPECT_TRUE(reply.transit);
  EXPECT_EQ(reply.nsg, S::kOperational);
  // Success is recorded as the method and the algorithm; the failing cases leave this empty.
  EXPECT_EQ(login.authentication(), ", CHAP MD5");
  // After authentication, a plain request from operational to full feature completes the login.
  reply = RunLogin(login, {{{}, S::kOperational, S::kFullFeature}});
  EXPECT_EQ(reply.kind, LoginReply::Kind::kComplete) << reply.reason;
}

}  // namespace
}  // namespace vandelor::iscsi
