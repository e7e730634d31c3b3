// Text requests and responses as sequences, without a socket: requests sent in parts are
// joined, answers longer than the initiator takes are cut, and a sequence that does not go
// on as it should is dropped.
#include "iscsi/session/text_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandelor::iscsi {
namespace {

constexpr std::uint32_t kItt = 0x42;

Bhs Request(std::uint32_t ttt, bool final_bit, bool continued = false, std::uint32_t itt = kItt) {
  Bhs b;
  b.Reset(op::kText, 0);
  b.set_final(final_bit);
  b.set_flag(flag::kContinue, continued);
  b.set_itt(itt);
  b.set_ttt(ttt);
  return b;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// key=value text of `n` bytes whose pairs do not line up with any limit.
std::string TextOf(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "Key" + std::to_string(i) + "=NotUnderstood" + '\0';
  s.resize(n);
  return s;
}

// Asks a whole question, then for every further part, as an initiator does.
std::vector<TextPart> AllParts(TextExchange& text, const std::string& answer, std::uint32_t limit) {
  std::vector<TextPart> parts;
  EXPECT_EQ(text.Receive(Request(kReservedTag, true), Bytes("SendTargets=All")).kind,
            TextStep::Kind::kAnswer);
  text.TakeRequest();
  text.Answer(answer);
  parts.push_back(text.NextPart(limit));
  while (!parts.back().final && parts.size() < 1000) {
    const auto step = text.Receive(Request(parts.back().ttt, true), {});
    EXPECT_EQ(step.kind, TextStep::Kind::kNextPart) << step.why;
    if (step.kind != TextStep::Kind::kNextPart) break;
    parts.push_back(text.NextPart(limit));
  }
  return parts;
}

TEST(TextExchangeTest, AnAnswerIsCutToTheLimitWithTheContinueBitAndATransferTag) {
  struct Case {
    std::size_t answer;
    std::uint32_t limit;
    std::size_t parts;
  };
  const Case cases[] = {
      {0, 8192, 1},            // an empty answer is one empty response
      {100, 8192, 1},          //
      {8192, 8192, 1},         // exactly the limit still fits
      {8193, 8192, 2},         // one byte over
      {3'400'000, 8192, 416},  // the size a flood of keys once drew, in one PDU
      {5000, 512, 10},         // the smallest limit an initiator may declare
  };
  for (const auto& c : cases) {
    TextExchange text;
    const std::string answer = TextOf(c.answer);
    const auto parts = AllParts(text, answer, c.limit);
    ASSERT_EQ(parts.size(), c.parts) << c.answer << " bytes in " << c.limit;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& p = parts[i];
      const bool last = i + 1 == parts.size();
      EXPECT_LE(p.text.size(), c.limit);
      EXPECT_EQ(p.more, !last) << "C on every part but the last, part " << i;
      EXPECT_EQ(p.final, last) << "F on the last part only, part " << i;
      if (last) {
        EXPECT_EQ(p.ttt, kReservedTag);
      } else {
        EXPECT_NE(p.ttt, kReservedTag);
        EXPECT_EQ(p.text.size(), c.limit) << "parts but the last are full";
      }
      joined += p.text;
    }
    EXPECT_EQ(joined, answer);
    // The sequence is over: its tag continues nothing.
    if (parts.size() > 1) {
      EXPECT_EQ(text.Receive(Request(parts[0].ttt, true), {}).kind, TextStep::Kind::kReject);
    }
  }
}

TEST(TextExchangeTest, ARequestInPartsIsJoinedAndEachPartAnsweredEmpty) {
  TextExchange text;
  const std::string whole = TextOf(20000);
  // Cut inside pairs: the parts are joined before anyone reads a key.
  const std::size_t cuts[] = {0, 7001, 14003, whole.size()};
  std::uint32_t ttt = kReservedTag;
  for (int i = 0; i < 3; ++i) {
    const bool last = i == 2;
    const std::string part = whole.substr(cuts[i], cuts[i + 1] - cuts[i]);
    const auto step = text.Receive(Request(ttt, last, !last), Bytes(part));
    if (!last) {
      ASSERT_EQ(step.kind, TextStep::Kind::kAcknowledge) << step.why;
      const TextPart ack = text.NextPart(8192);
      EXPECT_TRUE(ack.text.empty());
      EXPECT_FALSE(ack.final) << "a request without F is never answered with F";
      EXPECT_FALSE(ack.more);
      EXPECT_NE(ack.ttt, kReservedTag);
      if (i > 0) {
        EXPECT_EQ(ack.ttt, ttt) << "one tag for the whole sequence";
      }
      ttt = ack.ttt;
    } else {
      ASSERT_EQ(step.kind, TextStep::Kind::kAnswer) << step.why;
    }
  }
  EXPECT_EQ(text.TakeRequest(), whole);
  text.Answer("SendTargets=Irrelevant");
  const TextPart answer = text.NextPart(8192);
  EXPECT_TRUE(answer.final);
  EXPECT_EQ(answer.ttt, kReservedTag);
}

TEST(TextExchangeTest, ARequestWithoutTheFinalBitIsAnsweredOpenUntilTheInitiatorEndsIt) {
  TextExchange text;
  ASSERT_EQ(text.Receive(Request(kReservedTag, false), Bytes("X=1")).kind, TextStep::Kind::kAnswer);
  text.TakeRequest();
  text.Answer("X=NotUnderstood");
  const TextPart open = text.NextPart(8192);
  EXPECT_FALSE(open.final);
  EXPECT_FALSE(open.more);
  EXPECT_NE(open.ttt, kReservedTag);
  ASSERT_EQ(text.Receive(Request(open.ttt, true), {}).kind, TextStep::Kind::kAnswer);
  EXPECT_TRUE(text.TakeRequest().empty());
  text.Answer("");
  const TextPart done = text.NextPart(8192);
  EXPECT_TRUE(done.final);
  EXPECT_EQ(done.ttt, kReservedTag);
}

// What breaks a sequence, and that what follows starts afresh.
TEST(TextExchangeTest, ASequenceThatDoesNotGoOnInOrderIsRejectedOrRestarted) {
  enum class Setup { kNothing, kAnswerPending, kRequestPending };
  enum class Tag { kOwn, kReserved, kNeverGiven };
  struct Case {
    const char* what;
    Setup setup;
    // The request that follows: its target transfer tag, ITT and bits.
    Tag tag;
    std::uint32_t itt;
    bool final_bit;
    bool continued;
    std::size_t text;
    TextStep::Kind kind;
    std::uint8_t reason;  // for a rejection
  };
  using K = TextStep::Kind;
  const Case cases[] = {
      {"a tag that was never given", Setup::kNothing, Tag::kNeverGiven, kItt, true, false, 0,
       K::kReject, reject::kInvalidPduField},
      {"the sequence's tag under another task tag", Setup::kAnswerPending, Tag::kOwn, kItt + 1,
       true, false, 0, K::kReject, reject::kInvalidPduField},
      {"C and F together", Setup::kNothing, Tag::kReserved, kItt, true, true, 10, K::kReject,
       reject::kProtocolError},
      {"text while the answer is still coming", Setup::kAnswerPending, Tag::kOwn, kItt, true, false,
       10, K::kReject, reject::kProtocolError},
      {"a request of exactly the bound", Setup::kNothing, Tag::kReserved, kItt, true, false,
       kMaxTextRequest, K::kAnswer, 0},
      {"a request past the bound", Setup::kNothing, Tag::kReserved, kItt, true, false,
       kMaxTextRequest + 1, K::kReject, reject::kLongOperationReject},
      {"parts that add up past the bound", Setup::kRequestPending, Tag::kOwn, kItt, true, false,
       kMaxTextRequest, K::kReject, reject::kLongOperationReject},
      {"a new request (reserved tag) while an answer is pending", Setup::kAnswerPending,
       Tag::kReserved, kItt, true, false, 10, K::kAnswer, 0},
      {"a new request under another task tag while parts are pending", Setup::kRequestPending,
       Tag::kReserved, kItt + 1, true, false, 10, K::kAnswer, 0},
  };
  for (const auto& c : cases) {
    TextExchange text;
    std::uint32_t ttt = 0x12345;
    if (c.setup == Setup::kAnswerPending) {
      ASSERT_EQ(text.Receive(Request(kReservedTag, true), Bytes("A=1")).kind, K::kAnswer);
      text.TakeRequest();
      text.Answer(TextOf(30000));
      ttt = text.NextPart(8192).ttt;
    } else if (c.setup == Setup::kRequestPending) {
      ASSERT_EQ(text.Receive(Request(kReservedTag, false, true), Bytes("B=")).kind,
                K::kAcknowledge);
      ttt = text.NextPart(8192).ttt;
    }
    const std::string data = TextOf(c.text);
    const std::uint32_t tag =
        c.tag == Tag::kOwn ? ttt : (c.tag == Tag::kReserved ? kReservedTag : 0x777u);
    const auto step = text.Receive(Request(tag, c.final_bit, c.continued, c.itt), Bytes(data));
    ASSERT_EQ(step.kind, c.kind) << c.what << ": " << step.why;
    if (c.kind == K::kReject) {
      EXPECT_EQ(step.reject_reason, c.reason) << c.what;
      EXPECT_FALSE(step.why.empty()) << c.what;
    } else {
      EXPECT_EQ(text.TakeRequest(), data) << c.what << ": nothing of the old sequence is kept";
    }
    // Whatever was under way is gone: its tag continues nothing.
    if (c.setup != Setup::kNothing) {
      EXPECT_EQ(text.Receive(Request(ttt, true), {}).kind, K::kReject) << c.what;
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
