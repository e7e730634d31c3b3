// The target's side of CHAP, request by request, without a socket: the initiator here is the
// test, which reads the target's challenge from its answer and replies as initiators do.
#include "iscsi/session/chap.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace vandelor::iscsi {
namespace {

// The initiator name the target allows. A CHAP_N must match it, ignoring ASCII case.
constexpr char kInitiator[] = "iqn.2026-01.test:initiator";
constexpr char kTargetName[] = "iqn.2026-01.test:target";
// The secret the initiator proves it knows in every exchange.
constexpr char kTargetSecret[] = "target secret 1";
// The secret the target answers a mutual challenge with; Config puts it in only when asked for
// mutual CHAP.
constexpr char kInitiatorSecret[] = "initiator secret 2";

// n bytes counting up from first, wrapping past 255. Bytes(3) is {0, 1, 2} and Bytes(40, 100) is
// 100 through 139.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Parses a reply into key and value; a later duplicate key replaces an earlier one. A reply that
// fails to parse gives an empty map, so the key-count checks fail instead of the test crashing.
std::map<std::string, std::string> Keys(const std::string& reply) {
  std::map<std::string, std::string> out;
  const auto keys =
      ParseTextData({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
  if (keys) {
    for (const auto& kv : *keys) out[kv.key] = kv.value;
  }
  return out;
}

// Base64 with the "0b" prefix, so tests can send binary values the way the target also reads them.
std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "0b";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, with missing bytes as zero. {1, 2, 3} gives 0x010203, whose
    // 6-bit groups 0, 16, 8 and 3 encode as "AQID".
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    // A group with one byte gives two characters and "=="; a group with two bytes gives three
    // characters and "=". So {1, 2} becomes "AQI=".
    out.push_back(i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Compares through HexBinaryValue, so the "0x" prefix and lowercase digits are checked along with
// the digest. MD5 gets a 16-byte challenge and SHA-256 a 32-byte one.
TEST(ChapTest, DigestsAreTheKnownOnes) {
  // Computed apart from this code (Python's hashlib) over identifier, secret and challenge.
  EXPECT_EQ(HexBinaryValue(ChapDigest(ChapAlgorithm::kMd5, 0x2a, "twelve bytes", Bytes(16))),
            "0x13d6679c461c9ba140ac8df45f128526");
  EXPECT_EQ(HexBinaryValue(ChapDigest(ChapAlgorithm::kSha256, 0xff, "twelve bytes", Bytes(32))),
            "0xdc6db56989bfcb08747b9018b27663c0a843bcb1a3c554a38bea47c4ea46cd93");
}

// The cases put the kMaxChapBinary limit at 1024 decoded bytes: 1024 is accepted and 1025 refused
// in both encodings. Prefixes and hex digits are read in either letter case. A value is refused if
// it has no prefix, an empty payload, stray characters, trailing space, bad padding, or bits left
// under the padding.
TEST(ChapTest, BinaryValuesInBothEncodings) {
  using V = std::vector<std::uint8_t>;
  const std::pair<std::string, std::optional<V>> cases[] = {
      {"0x0aFF", V{0x0a, 0xff}},
      {"0X0aff", V{0x0a, 0xff}},
      {"0xabc", V{0x0a, 0xbc}},  // odd: a leading zero implied
      {"0bAQID", V{1, 2, 3}},
      {"0BAQI=", V{1, 2}},
      {"0bAQ==", V{1}},
      {"0x" + std::string(2048, 'f'), V(1024, 0xff)},
      {"0x" + std::string(2050, 'f'), std::nullopt},  // 1025 bytes
      {Base64(Bytes(1024)), Bytes(1024)},
      {Base64(Bytes(1025)), std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0xgg", std::nullopt},
      {"0x12 ", std::nullopt},
      {"1234", std::nullopt},
      {"0bAQI", std::nullopt},   // not a multiple of four
      {"0bAR==", std::nullopt},  // bits left over under the padding
      {"0b====", std::nullopt},
      {"0bA=B=", std::nullopt},
      {"0b\xff\xff\xff\xff", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Cuts the text in messages to 40 characters, as some cases are thousands of characters long.
    EXPECT_EQ(DecodeBinaryValue(text, kMaxChapBinary), expected) << text.substr(0, 40);
  }
}

// The initiator's half of the exchange.
struct Challenge {
  // The number CHAP_A carried, cast to the enum.
  ChapAlgorithm algorithm;
  std::uint8_t identifier;
  // The challenge bytes, decoded from CHAP_C.
  std::vector<std::uint8_t> challenge;
};

class ChapExchangeTest : public ::testing::Test {
 protected:
  // The allowed initiator, the target's name, the target secret, and the initiator secret only for
  // mutual CHAP; one-way leaves it empty.
  ChapConfig Config(bool mutual = false) const {
    return {kInitiator, kTargetName, kTargetSecret, mutual ? kInitiatorSecret : ""};
  }

  // Offers `algorithms` and reads the challenge from the answer.
  static Challenge Start(ChapExchange& chap, const std::string& algorithms) {
    std::string reply;
    // The opening request carries only the offered algorithms, and the target must ask for more.
    const auto r = chap.Step(std::vector<KeyValue>{{"CHAP_A", algorithms}}, reply);
    EXPECT_EQ(r.outcome, ChapExchange::Outcome::kContinue) << r.reason;
    auto keys = Keys(reply);
    // The reply must hold exactly CHAP_A, CHAP_I and CHAP_C.
    EXPECT_EQ(keys.size(), 3u);
    // A CHAP_C that fails to decode becomes an empty challenge, so the size check below reports
    // it.
    Challenge c{
        static_cast<ChapAlgorithm>(std::stoi(keys["CHAP_A"])),
        static_cast<std::uint8_t>(std::stoi(keys["CHAP_I"])),
        DecodeBinaryValue(keys["CHAP_C"], kMaxChapBinary).value_or(std::vector<std::uint8_t>{})};
    // The identifier must fit in one byte.
    EXPECT_LE(std::stoi(keys["CHAP_I"]), 255);
    EXPECT_GE(c.challenge.size(), 16u);
    EXPECT_TRUE(keys["CHAP_C"].starts_with("0x")) << "libiscsi reads hex only";
    return c;
  }

  // What an honest initiator sends: the negotiated digest over identifier, secret and challenge.
  static std::vector<std::uint8_t> Answer(const Challenge& c, const std::string& secret) {
    return ChapDigest(c.algorithm, c.identifier, secret, c.challenge);
  }
};

TEST_F(ChapExchangeTest, PicksTheStrongestAlgorithmOffered) {
  // The target prefers 7 over 5 in either order. It skips numbers it doesn't know, such as 6, 8
  // and 99, and reads "0x7" as 7.
  const std::pair<std::string, ChapAlgorithm> cases[] = {
      {"5", ChapAlgorithm::kMd5},          {"7", ChapAlgorithm::kSha256},
      {"5,7", ChapAlgorithm::kSha256},     {"7,5", ChapAlgorithm::kSha256},
      {"6,5,99", ChapAlgorithm::kMd5},     {"0x7", ChapAlgorithm::kSha256},
      {"8,7,6,5", ChapAlgorithm::kSha256},
  };
  for (const auto& [offered, expected] : cases) {
    ChapExchange chap(Config());
    const auto c = Start(chap, offered);
    EXPECT_EQ(c.algorithm, expected) << offered;
    // The challenge is as long as the chosen digest: 16 bytes for MD5, 32 for SHA-256.
    EXPECT_EQ(c.challenge.size(), expected == ChapAlgorithm::kMd5 ? 16u : 32u) << offered;
  }
}

TEST_F(ChapExchangeTest, OneWayChapAcceptsTheRightAnswerInEitherEncoding) {
  // Four fresh exchanges: each algorithm with each encoding of the response.
  for (const bool base64 : {false, true}) {
    for (const std::string algorithms : {"5", "7"}) {
      ChapExchange chap(Config());
      const auto c = Start(chap, algorithms);
      const auto answer = Answer(c, kTargetSecret);
      std::string reply;
      // CHAP_N compares as initiator names do: ignoring ASCII case.
      const auto r = chap.Step(
          std::vector<KeyValue>{{"CHAP_N", "IQN.2026-01.TEST:Initiator"},
                                {"CHAP_R", base64 ? Base64(answer) : HexBinaryValue(answer)}},
          reply);
      EXPECT_EQ(r.outcome, ChapExchange::Outcome::kAuthenticated) << r.reason;
      EXPECT_TRUE(chap.authenticated());
      EXPECT_FALSE(chap.mutual());
      // The initiator sent no CHAP_I or CHAP_C, so the target sends nothing back.
      EXPECT_EQ(reply, "") << "nothing to prove when not asked";
    }
  }
}

TEST_F(ChapExchangeTest, MutualChapAnswersTheInitiatorsChallengeWithTheInitiatorSecret) {
  ChapExchange chap(Config(true));
  const auto c = Start(chap, "5");
  // The initiator's challenge is 40 bytes sent in Base64 while its response is hex, so mixed
  // encodings are accepted in one request.
  const auto their_challenge = Bytes(40, 100);
  std::string reply;
  const auto r =
      chap.Step(std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", HexBinaryValue(Answer(c, kTargetSecret))},
                                      {"CHAP_I", "77"},
                                      {"CHAP_C", Base64(their_challenge)}},
                reply);
  ASSERT_EQ(r.outcome, ChapExchange::Outcome::kAuthenticated) << r.reason;
  EXPECT_TRUE(chap.mutual());
  const auto keys = Keys(reply);
  EXPECT_EQ(keys.at("CHAP_N"), kTargetName);
  // The answer uses MD5 because that was negotiated, identifier 77 from the initiator, and the
  // initiator secret. It comes back in hex.
  EXPECT_EQ(keys.at("CHAP_R"),
            HexBinaryValue(ChapDigest(ChapAlgorithm::kMd5, 77, kInitiatorSecret, their_challenge)));
}

TEST_F(ChapExchangeTest, EachExchangeHasAFreshChallengeAndIdentifier) {
  std::set<std::vector<std::uint8_t>> challenges;
  std::set<int> identifiers;
  // Sixteen separate exchanges, each with its own target.
  for (int i = 0; i < 16; ++i) {
    ChapExchange chap(Config());
    const auto c = Start(chap, "5");
    challenges.insert(c.challenge);
    identifiers.insert(c.identifier);
  }
  EXPECT_EQ(challenges.size(), 16u);
  // Identifiers are one byte and may repeat by chance, so they need only vary; the challenges must
  // all differ.
  EXPECT_GT(identifiers.size(), 1u);
}

// A refusal: what the initiator sends after the challenge, and part of the reason given.
struct Refusal {
  std::string name;
  bool mutual_configured;
  // Empty means CHAP_A is not sent at all and a response comes first.
  std::string algorithms;  // the CHAP_A offered
  // Null means the exchange stops after CHAP_A; otherwise it builds the request sent after the
  // challenge.
  std::function<std::vector<KeyValue>(const Challenge&)> answer;
  // Only part of the refusal text, searched for within the reason.
  std::string reason;
};

TEST_F(ChapExchangeTest, RefusalsNameTheReasonAndAnswerNothing) {
  const auto right = [](const Challenge& c) { return HexBinaryValue(Answer(c, kTargetSecret)); };
  const Refusal cases[] = {
      {"unknown algorithms only", false, "6,8,0x99", nullptr, "offers no algorithm"},
      {"over-long CHAP_A", false, std::string(254, '5') + ",7", nullptr, "CHAP_A longer than 255"},
      {"response before the challenge", false, "", nullptr, "before the target's challenge"},
      {"wrong CHAP_N", false, "5",
       [&](const Challenge& c) {
         return std::vector<KeyValue>{{"CHAP_N", "iqn.2026-01.test:intruder"},
                                      {"CHAP_R", right(c)}};
       },
       "is not the allowed initiator"},
      {"wrong secret", false, "7",
       [](const Challenge& c) {
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", HexBinaryValue(Answer(c, "guessed secret"))}};
       },
       "wrong CHAP response"},
      {"MD5 answer to a SHA-256 challenge", false, "7",
       [](const Challenge& c) {
         // Copies the real challenge but relabels it MD5, so the answer is right in all but the
         // algorithm.
         Challenge md5 = c;
         md5.algorithm = ChapAlgorithm::kMd5;
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", HexBinaryValue(Answer(md5, kTargetSecret))}};
       },
       "wrong CHAP response"},
      {"over-long CHAP_R", false, "5",
       [](const Challenge&) {
         // 2050 hex digits decode to 1025 bytes, one past the limit.
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", "0x" + std::string(2050, '0')}};
       },
       "CHAP_R is not"},
      {"over-long CHAP_N", false, "5",
       [&](const Challenge& c) {
         // 256 letters, one past the 255 allowed for CHAP_N.
         return std::vector<KeyValue>{{"CHAP_N", std::string(256, 'n')}, {"CHAP_R", right(c)}};
       },
       "CHAP_N longer than 255"},
      {"no CHAP_R", false, "5",
       [](const Challenge&) {
         return std::vector<KeyValue>{{"CHAP_N", kInitiator}};
       },
       "no CHAP_N and CHAP_R"},
      {"CHAP_R twice", false, "5",
       [&](const Challenge& c) {
         // The first CHAP_R is wrong and the second right; a repeated key is refused rather than
         // either one picked.
         return std::vector<KeyValue>{
             {"CHAP_N", kInitiator}, {"CHAP_R", "0x00"}, {"CHAP_R", right(c)}};
       },
       "CHAP_R given twice"},
      {"reflected challenge", true, "5",
       [&](const Challenge& c) {
         // Sends the target's own identifier and challenge back, in Base64, so the bytes match
         // though the encoding differs from the hex the target sent.
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", right(c)},
                                      {"CHAP_I", std::to_string(c.identifier)},
                                      {"CHAP_C", Base64(c.challenge)}};
       },
       "own challenge back"},
      {"mutual CHAP without initiator_pwd", false, "5",
       [&](const Challenge& c) {
         // The config here has no initiator secret, so the target can't answer the mutual
         // challenge.
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", right(c)},
                                      {"CHAP_I", "1"},
                                      {"CHAP_C", "0x0102030405060708"}};
       },
       "initiator_pwd is not set"},
      // The mutual answer goes only to an initiator that proved itself: no free answers to
      // guess initiator_pwd from.
      {"mutual CHAP with a wrong response", true, "5",
       [](const Challenge&) {
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", HexBinaryValue(Bytes(16))},
                                      {"CHAP_I", "1"},
                                      {"CHAP_C", "0x0102030405060708"}};
       },
       "wrong CHAP response"},
      {"CHAP_I alone", true, "5",
       [&](const Challenge& c) {
         return std::vector<KeyValue>{
             {"CHAP_N", kInitiator}, {"CHAP_R", right(c)}, {"CHAP_I", "1"}};
       },
       "CHAP_I without CHAP_C"},
      {"CHAP_I out of range", true, "5",
       [&](const Challenge& c) {
         // 256 does not fit in a byte; the reason reports it as "not a number".
         return std::vector<KeyValue>{
             {"CHAP_N", kInitiator}, {"CHAP_R", right(c)}, {"CHAP_I", "256"}, {"CHAP_C", "0x01"}};
       },
       "CHAP_I is not a number"},
      {"over-long CHAP_C", true, "5",
       [&](const Challenge& c) {
         return std::vector<KeyValue>{{"CHAP_N", kInitiator},
                                      {"CHAP_R", right(c)},
                                      {"CHAP_I", "1"},
                                      {"CHAP_C", Base64(Bytes(1025))}};
       },
       "CHAP_C is not"},
      {"CHAP_A again", false, "5",
       [&](const Challenge& c) {
         return std::vector<KeyValue>{
             {"CHAP_A", "5"}, {"CHAP_N", kInitiator}, {"CHAP_R", right(c)}};
       },
       "CHAP_A after the target's challenge"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChapExchange chap(Config(k.mutual_configured));
    std::string reply;
    ChapExchange::Result r;
    std::vector<std::string> sent;  // every binary value that went over the wire
    // Skips CHAP_A and sends a response first.
    if (k.algorithms.empty()) {
      r = chap.Step(std::vector<KeyValue>{{"CHAP_N", kInitiator}, {"CHAP_R", "0x00"}}, reply);
    } else if (!k.answer) {
      // Sends only CHAP_A; the refusal must come on this first step.
      r = chap.Step(std::vector<KeyValue>{{"CHAP_A", k.algorithms}}, reply);
    } else {
      const auto c = Start(chap, k.algorithms);
      const auto answer = k.answer(c);
      // Every value sent and the target's own challenge in hex are kept, to check below that the
      // reason quotes none of them.
      for (const auto& kv : answer) sent.push_back(kv.value);
      sent.push_back(HexBinaryValue(c.challenge));
      r = chap.Step(answer, reply);
    }
    EXPECT_EQ(r.outcome, ChapExchange::Outcome::kFailed);
    EXPECT_NE(r.reason.find(k.reason), std::string::npos) << r.reason;
    EXPECT_FALSE(chap.authenticated());
    EXPECT_EQ(reply, "") << "a refusal answers nothing";
    // The reason must not contain either secret.
    for (const std::string secret : {kTargetSecret, kInitiatorSecret}) {
      EXPECT_EQ(r.reason.find(secret), std::string::npos) << r.reason;
    }
    // No challenge or response either, in either encoding.
    for (const auto& value : sent) {
      // Values longer than 8 characters that start with "0" are the binary ones. Dropping the
      // two-character prefix means the payload itself is searched for.
      if (value.size() > 8 && value.starts_with("0")) {
        EXPECT_EQ(r.reason.find(value.substr(2)), std::string::npos) << r.reason;
      }
    }
    // A failed exchange stays failed, whatever comes next.
    EXPECT_EQ(chap.Step({}, reply).outcome, ChapExchange::Outcome::kFailed);
  }
}

// Stands in for the throttle: lets answers be checked or not, and notes what it was told.
class RecordingGate : public ChapGate {
 public:
  // allow fixes what every Admit call returns.
  explicit RecordingGate(bool allow) : allow_(allow) {}
  // Notes each name the exchange asks about, so the test can check how many calls there were and
  // what each name was.
  bool Admit(const std::string& chap_name) override {
    admitted.push_back(chap_name);
    return allow_;
  }
  // Counts the answers the exchange found right.
  void Passed() override { ++passed; }

  std::vector<std::string> admitted;
  int passed = 0;

 private:
  bool allow_;
};

TEST_F(ChapExchangeTest, TheGateDecidesWhetherAnAnswerIsCheckedAndHearsOfTheRightOnes) {
  // One run of the gate test. The decision, the name and secret answered with, the outcome
  // expected, the name the gate should hear, and how many times Passed should be called.
  const struct {
    const char* what;
    bool allow;
    std::string name;
    const char* secret;
    ChapExchange::Outcome outcome;
    std::string admitted_as;
    int passed;
  } cases[] = {
      {"right answer, let through", true, kInitiator, kTargetSecret,
       ChapExchange::Outcome::kAuthenticated, kInitiator, 1},
      {"the allowed name in other letters", true, "IQN.2026-01.TEST:INITIATOR", kTargetSecret,
       ChapExchange::Outcome::kAuthenticated, "IQN.2026-01.TEST:INITIATOR", 1},
      {"wrong secret, let through", true, kInitiator, "guessed secret",
       ChapExchange::Outcome::kFailed, kInitiator, 0},
      {"right answer, held back: not checked, so not authenticated", false, kInitiator,
       kTargetSecret, ChapExchange::Outcome::kNotNow, kInitiator, 0},
      {"a made-up CHAP name goes to the gate as the one shared empty name", true,
       "iqn.2026-01.test:made-up-4711", kTargetSecret, ChapExchange::Outcome::kFailed, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingGate gate(c.allow);
    ChapConfig config = Config();
    config.gate = &gate;
    ChapExchange chap(config);
    const auto challenge = Start(chap, "5");
    // The gate is asked only when an answer comes, not at the CHAP_A step.
    EXPECT_TRUE(gate.admitted.empty()) << "choosing the algorithm is not an answer";
    std::string reply;
    const auto r =
        chap.Step(std::vector<KeyValue>{{"CHAP_N", c.name},
                                        {"CHAP_R", HexBinaryValue(Answer(challenge, c.secret))}},
                  reply);
    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    // Exactly one Admit per answer, with the name as the gate should see it.
    EXPECT_EQ(gate.admitted, std::vector<std::string>{c.admitted_as});
    EXPECT_EQ(gate.passed, c.passed);
    // Only the kAuthenticated outcome leaves the exchange authenticated.
    EXPECT_EQ(chap.authenticated(), c.outcome == ChapExchange::Outcome::kAuthenticated);
    if (c.outcome == ChapExchange::Outcome::kNotNow) {
      EXPECT_TRUE(reply.empty());
      // After kNotNow the exchange is over: a further step fails, so the challenge can't be
      // answered twice.
      const auto again = chap.Step(std::vector<KeyValue>{}, reply);
      EXPECT_EQ(again.outcome, ChapExchange::Outcome::kFailed) << "no second try on the challenge";
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
