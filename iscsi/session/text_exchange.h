// A connection's Text requests and responses as sequences (RFC 7143, 11.10 and 11.11): a
// request's text sent in parts with the C bit is joined before it is read, each part answered
// with an empty response; an answer longer than the initiator takes is cut into responses,
// each asked for with an empty request that carries the target transfer tag of the last.
// Socket-free: headers and text go in, what to send comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "iscsi/pdu/bhs.h"
#include "iscsi/session/continued_text.h"

namespace vandelor::iscsi {

// The most text one request may carry, its parts joined. The answer grows with it (a key of
// three bytes may be answered with NotUnderstood), and it is held until the initiator has
// taken all of it.
inline constexpr std::size_t kMaxTextRequest = 65536;

struct TextStep {
  enum class Kind {
    kReject,       // send a Reject with `reject_reason`; the sequence under way is dropped
    kAcknowledge,  // a part of the request's text: NextPart() gives the empty response
    kAnswer,       // the request's text is whole: TakeRequest(), then Answer()
    kNextPart,     // the initiator asks for the next part of the answer: NextPart()
  };
  Kind kind = Kind::kReject;
  std::uint8_t reject_reason = 0;
  std::string why;  // a rejection's, for the console
};

// One Text Response: its F and C bits, target transfer tag and text.
struct TextPart {
  bool final = false;
  bool more = false;
  std::uint32_t ttt = kReservedTag;
  std::string text;
};

class TextExchange {
 public:
  // Where a request stands, from its header and its data segment (not yet read as keys).
  TextStep Receive(const Bhs& request, std::span<const std::uint8_t> data);
  // After kAnswer: the request's text, its parts joined.
  std::string TakeRequest();
  // After kAnswer: the answer's whole text.
  void Answer(std::string text) { answer_.Start(std::move(text)); }
  // The response to send now, with at most `limit` bytes of text (the initiator's
  // MaxRecvDataSegmentLength).
  TextPart NextPart(std::uint32_t limit);

 private:
  TextStep Reject(std::uint8_t reason, std::string why);
  void Reset();

  bool open_ = false;  // the last response had F=0 and gave out ttt_
  std::uint32_t itt_ = kReservedTag;
  std::uint32_t ttt_ = kReservedTag;
  std::uint32_t next_ttt_ = 1;
  bool request_final_ = false;  // the F bit of the request in hand
  std::string joined_;          // the request's text so far
  OutgoingText answer_;
};

}  // namespace vandelor::iscsi
