// Key=value text longer than one PDU may carry (RFC 7143, 6.2): the sender cuts it anywhere,
// a pair included, sets the C bit on every PDU but the last, and the other side joins the
// parts before it reads a key. This is the sending half, shared by Login and Text answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vandelor::iscsi {

// The largest data segment an initiator takes during login: the protocol's default
// MaxRecvDataSegmentLength, whatever it declares for the full feature phase.
inline constexpr std::uint32_t kLoginMaxRecvDataSegmentLength = 8192;

class OutgoingText {
 public:
  void Start(std::string text) {
    text_ = std::move(text);
    sent_ = 0;
  }
  // Parts of the text are still to be sent.
  bool pending() const { return sent_ < text_.size(); }
  std::size_t size() const { return text_.size(); }

  // The next part, at most `limit` bytes (at least one); `more` when another follows it.
  std::string Next(std::uint32_t limit, bool& more) {
    const std::size_t n =
        std::min<std::size_t>(std::max<std::uint32_t>(limit, 1u), text_.size() - sent_);
    std::string part = text_.substr(sent_, n);
    sent_ += n;
    more = pending();
    if (!more) Clear();
    return part;
  }

  // Drops the text and its memory: an answer may be far larger than the usual.
  void Clear() {
    std::string().swap(text_);
    sent_ = 0;
  }

 private:
  std::string text_;
  std::size_t sent_ = 0;
};

}  // namespace vandelor::iscsi
