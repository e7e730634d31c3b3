/*
 * Tests the iSCSI text layer. ParseTextData splits a data segment into key=value pairs, and
 * ParseNumber reads decimal and hex values. NegotiateKey answers one offered key at a time,
 * appending its answer to a reply string and updating SessionParams. FinishNegotiation then
 * reconciles values that depend on each other. Replies turns a reply back into a map, so one loop
 * can check a whole table of NegotiationCase rows, and each row gets fresh SessionParams so one
 * outcome cannot leak into the next.
 */
#include "iscsi/session/negotiation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vandelor::iscsi {
namespace {

// Copies every byte, embedded NULs included, because the text format separates pairs with NUL.
std::vector<std::uint8_t> Data(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(TextKeysTest, ParsesNulTerminatedPairs) {
  // The explicit length of 25 (4 + 14 + 7 bytes) keeps the embedded NULs; built from the bare
  // literal, the string would stop at the first one.
  const auto keys = ParseTextData(Data(std::string("A=1\0Bee=two words\0Empty=\0", 25)));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].key, "A");
  EXPECT_EQ((*keys)[0].value, "1");
  EXPECT_EQ((*keys)[1].value, "two words");
  EXPECT_EQ((*keys)[2].key, "Empty");
  EXPECT_EQ((*keys)[2].value, "");
}

TEST(TextKeysTest, ToleratesPaddingAndAMissingFinalNul) {
  // NULs after the last pair count as padding, not as empty pairs.
  auto keys = ParseTextData(Data(std::string("A=1\0\0\0\0", 8)));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  keys = ParseTextData(Data("A=1"));
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0].value, "1");
  // An empty segment is a valid, empty list rather than a failure.
  keys = ParseTextData({});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST(TextKeysTest, RefusesMalformedText) {
  // Each is refused whole: a pair without '=', an empty key, a space in the key, and a pair after
  // a run of NULs (9 bytes: 4 + 1 + 4).
  const std::string bad[] = {
      std::string("NoEquals\0", 9), std::string("=value\0", 7), std::string("Bad Key=1\0", 10),
      std::string("A=1\0\0B=2\0", 9),  // a pair after the padding began
  };
  for (const auto& text : bad) EXPECT_FALSE(ParseTextData(Data(text))) << text;
}

TEST(TextKeysTest, ExtensionAndOverLongKeysAreKeysAllTheSame) {
  // The parser accepts any well-formed key, whatever its length or prefix; answering NotUnderstood
  // is left to negotiation, which the table below checks for the same 64-character key.
  const std::string long_key(64, 'K');
  const auto keys = ParseTextData(Data("X#org.example.Feature=1" + std::string(1, '\0') + long_key +
                                       "=2" + std::string(1, '\0')));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].key, "X#org.example.Feature");
  EXPECT_EQ((*keys)[1].key, long_key);
}

TEST(TextKeysTest, NumbersInDecimalAndHex) {
  EXPECT_EQ(ParseNumber("0"), 0u);
  EXPECT_EQ(ParseNumber("262144"), 262144u);
  EXPECT_EQ(ParseNumber("0x10"), 16u);
  EXPECT_EQ(ParseNumber("0XfF"), 255u);
  // Both ends of the 64-bit range: 18446744073709551615 is 2^64 - 1 and parses, and the next value
  // overflows and is refused.
  EXPECT_EQ(ParseNumber("18446744073709551615"), 18446744073709551615ull);
  EXPECT_FALSE(ParseNumber(""));
  EXPECT_FALSE(ParseNumber("-1"));
  EXPECT_FALSE(ParseNumber("12a"));
  EXPECT_FALSE(ParseNumber("0x"));
  EXPECT_FALSE(ParseNumber("18446744073709551616"));
  EXPECT_FALSE(ParseNumber(" 1"));
}

// Turns reply text into a map for lookup by key; a key answered twice keeps its last value.
std::map<std::string, std::string> Replies(const std::string& reply) {
  std::map<std::string, std::string> out;
  const auto keys = ParseTextData(Data(reply));
  for (const auto& kv : *keys) out[kv.key] = kv.value;
  return out;
}

struct NegotiationCase {
  std::string key;
  std::string offered;
  std::string answer;  // empty: no answer expected
};

// Each row offers one key at login under default TargetLimits. Traced from the table: a digest
// list yields its first supported entry, and MD5 alone is Reject. MaxBurstLength 16777215 comes
// back as 16776192 (16383 × 1024), while 511 and 16777216 fall outside the allowed range.
// MaxOutstandingR2T 100 comes back as 8, and a valid declarative MaxRecvDataSegmentLength gets no
// answer at all.
TEST(NegotiationTest, EachKeyFollowsItsRuleAtLogin) {
  const NegotiationCase cases[] = {
      {"HeaderDigest", "CRC32C,None", "CRC32C"},
      {"HeaderDigest", "None,CRC32C", "None"},
      {"DataDigest", "CRC32C", "CRC32C"},
      {"DataDigest", "MD5,None", "None"},
      {"DataDigest", "MD5", "Reject"},
      {"MaxConnections", "4", "1"},
      {"MaxConnections", "0", "Reject"},
      {"InitialR2T", "Yes", "Yes"},
      {"InitialR2T", "No", "No"},
      {"InitialR2T", "Maybe", "Reject"},
      {"ImmediateData", "Yes", "Yes"},
      {"ImmediateData", "No", "No"},
      {"MaxBurstLength", "262144", "262144"},
      {"MaxBurstLength", "16777215", "16776192"},
      {"MaxBurstLength", "511", "Reject"},
      {"MaxBurstLength", "16777216", "Reject"},
      {"FirstBurstLength", "65536", "65536"},
      {"MaxOutstandingR2T", "1", "1"},
      {"MaxOutstandingR2T", "100", "8"},
      {"DefaultTime2Wait", "0", "2"},
      {"DefaultTime2Wait", "10", "10"},
      {"DefaultTime2Retain", "20", "0"},
      {"DataPDUInOrder", "No", "Yes"},
      {"DataSequenceInOrder", "No", "Yes"},
      {"ErrorRecoveryLevel", "2", "0"},
      {"ErrorRecoveryLevel", "3", "Reject"},
      {"IFMarker", "No", "No"},
      {"OFMarkInt", "2048~8192", "Reject"},
      {"IFMarkInt", "2048", "Reject"},
      {"X-com.example.Foo", "1", "NotUnderstood"},
      {"X#org.example.Bar", "1", "NotUnderstood"},
      {std::string(64, 'K'), "1", "NotUnderstood"},
      {"MadeUpKey", "1", "NotUnderstood"},
      {"MaxRecvDataSegmentLength", "65536", ""},
      {"MaxRecvDataSegmentLength", "100", "Reject"},
  };
  for (const auto& c : cases) {
    // Fresh parameters and reply for each row, so every check sees only its own key's outcome.
    SessionParams params;
    std::string reply;
    // NegotiateKey returns true for every key it handles, including those it rejects or does not
    // understand.
    ASSERT_TRUE(
        NegotiateKey({c.key, c.offered}, NegotiationPhase::kLogin, TargetLimits{}, params, reply))
        << c.key;
    const auto replies = Replies(reply);
    if (c.answer.empty()) {
      EXPECT_TRUE(replies.empty()) << c.key << "=" << c.offered;
    } else {
      ASSERT_EQ(replies.count(c.key), 1u) << c.key << "=" << c.offered;
      EXPECT_EQ(replies.at(c.key), c.answer) << c.key << "=" << c.offered;
    }
  }
}

TEST(NegotiationTest, OutcomesReachTheSessionParameters) {
  SessionParams p;
  std::string reply;
  const TargetLimits limits;
  for (const KeyValue& kv : std::initializer_list<KeyValue>{
           {"HeaderDigest", "CRC32C"},
           {"DataDigest", "None"},
           {"InitialR2T", "No"},
           {"ImmediateData", "No"},
           {"MaxRecvDataSegmentLength", "131072"},
           {"MaxBurstLength", "65536"},
           {"FirstBurstLength", "262144"},
           {"MaxOutstandingR2T", "4"},
       }) {
    // Keys go in one by one, as a login would carry them; the return values do not matter here.
    NegotiateKey(kv, NegotiationPhase::kLogin, limits, p, reply);
  }
  // Runs after all keys, because FirstBurstLength can be held to MaxBurstLength only once both are
  // known: 262144 offered against 65536 ends as 65536.
  FinishNegotiation(p);
  EXPECT_TRUE(p.header_digest);
  EXPECT_FALSE(p.data_digest);
  EXPECT_FALSE(p.initial_r2t);
  EXPECT_FALSE(p.immediate_data);
  EXPECT_EQ(p.initiator_max_recv_data_segment_length, 131072u);
  EXPECT_EQ(p.max_burst_length, 65536u);
  EXPECT_EQ(p.first_burst_length, 65536u);  // never above MaxBurstLength
  EXPECT_EQ(p.max_outstanding_r2t, 4u);
}

TEST(NegotiationTest, LoginOnlyKeysAreRejectedAfterLogin) {
  SessionParams p;
  std::string reply;
  // One reply string collects all three answers, so they are checked together below. The rejected
  // keys keep their defaults (false and 262144), while MaxRecvDataSegmentLength is taken without
  // an answer.
  NegotiateKey({"HeaderDigest", "CRC32C"}, NegotiationPhase::kFullFeature, TargetLimits{}, p,
               reply);
  NegotiateKey({"MaxBurstLength", "4096"}, NegotiationPhase::kFullFeature, TargetLimits{}, p,
               reply);
  NegotiateKey({"MaxRecvDataSegmentLength", "4096"}, NegotiationPhase::kFullFeature, TargetLimits{},
               p, reply);
  const auto replies = Replies(reply);
  EXPECT_EQ(replies.at("HeaderDigest"), "Reject");
  EXPECT_EQ(replies.at("MaxBurstLength"), "Reject");
  EXPECT_EQ(replies.count("MaxRecvDataSegmentLength"), 0u);
  EXPECT_FALSE(p.header_digest);
  EXPECT_EQ(p.max_burst_length, 262144u);
  EXPECT_EQ(p.initiator_max_recv_data_segment_length, 4096u);  // may change at any time
}

TEST(NegotiationTest, SessionKeysAreLeftToTheCaller) {
  for (const char* key : {"InitiatorName", "TargetName", "SessionType", "AuthMethod", "CHAP_A",
                          "SendTargets", "TargetAlias"}) {
    SessionParams p;
    std::string reply;
    // Login and discovery keys are not negotiated here: the call returns false and writes nothing,
    // leaving them to the caller.
    EXPECT_FALSE(NegotiateKey({key, "x"}, NegotiationPhase::kLogin, TargetLimits{}, p, reply))
        << key;
    EXPECT_TRUE(reply.empty()) << key;
  }
}

}  // namespace
}  // namespace vandelor::iscsi
