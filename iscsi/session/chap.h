// CHAP in the login's security stage, the target's side (RFC 7143 12.1.3 and 9.2.1): the
// target challenges the initiator, checks its answer, and on request answers the initiator's
// challenge in turn (mutual CHAP). No sockets here: one call per login request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iscsi/pdu/text_codec.h"

namespace vandelor::iscsi {

// CHAP_A numbers (the IANA PPP authentication algorithm registry).
enum class ChapAlgorithm : std::uint8_t { kMd5 = 5, kSha256 = 7 };

// The longest binary value (challenge or response) either side may send, before encoding.
inline constexpr std::size_t kMaxChapBinary = 1024;
// The longest CHAP_A list, CHAP_I or CHAP_N: the protocol's limit for a simple text value.
inline constexpr std::size_t kMaxChapText = 255;

// A binary value of a text key (RFC 7143 6.1): "0x"/"0X" and hexadecimal digits, or "0b"/"0B"
// and base64. nullopt when malformed, empty, or longer than `max_bytes` once decoded.
std::optional<std::vector<std::uint8_t>> DecodeBinaryValue(std::string_view text,
                                                           std::size_t max_bytes);
// "0x" and two lowercase hexadecimal digits per byte: the form every initiator reads.
std::string HexBinaryValue(std::span<const std::uint8_t> bytes);

// The CHAP response: the digest of the identifier byte, the secret and the challenge.
std::vector<std::uint8_t> ChapDigest(ChapAlgorithm algorithm, std::uint8_t identifier,
                                     std::string_view secret,
                                     std::span<const std::uint8_t> challenge);

// Paces the checking of answers to the target's challenge, so a secret cannot be guessed as
// fast as answers can be sent (see ChapThrottle); the caller's, since it may wait.
class ChapGate {
 public:
  virtual ~ChapGate() = default;
  // Before an answer under `chap_name` (empty for any name but the allowed initiator's) is
  // checked, possibly after a wait: false leaves it unchecked and the login is refused for now.
  virtual bool Admit(const std::string& chap_name) = 0;
  // The answer admitted last was right.
  virtual void Passed() = 0;
};

struct ChapConfig {
  std::string initiator_name;    // the CHAP_N the initiator must send
  std::string target_name;       // the CHAP_N the target sends back in mutual CHAP
  std::string target_secret;     // target_pwd: the initiator proves it knows this
  std::string initiator_secret;  // initiator_pwd: the target proves it knows this; may be empty
  ChapGate* gate = nullptr;      // nullptr: answers are checked as they come
};

// True for the keys a ChapExchange takes.
bool IsChapKey(std::string_view key);

class ChapExchange {
 public:
  enum class Outcome {
    kContinue,       // answered; the initiator's next request goes on with CHAP
    kAuthenticated,  // the initiator proved itself (and the target too, if asked)
    kFailed,         // refuse the login with an authentication failure
    kNotNow,         // the answer was not checked (too many failed lately): refuse, to retry later
  };
  struct Result {
    Outcome outcome = Outcome::kContinue;
    // Why it failed, for the console. Names what went wrong, never a secret, a challenge or
    // a response.
    std::string reason;
  };

  explicit ChapExchange(ChapConfig config) : config_(std::move(config)) {}

  // Takes the CHAP keys of one login request, in their order, and appends the target's
  // answer to `reply`. Once failed, it stays failed.
  Result Step(std::span<const KeyValue> keys, std::string& reply);

  bool authenticated() const { return state_ == State::kDone; }
  // Whether the target proved itself to the initiator as well.
  bool mutual() const { return mutual_; }
  ChapAlgorithm algorithm() const { return algorithm_; }

 private:
  enum class State { kWaitAlgorithm, kWaitResponse, kDone, kFailed };
  Result Fail(std::string reason);
  Result ChooseAlgorithm(std::string_view offered, std::string& reply);
  // The initiator's answer to the target's challenge, and its own challenge in mutual CHAP.
  struct Answer {
    const std::string* name = nullptr;
    const std::string* response = nullptr;
    const std::string* identifier = nullptr;
    const std::string* challenge = nullptr;
  };
  // What the initiator asks the target to answer in mutual CHAP.
  struct Asked {
    std::uint8_t identifier = 0;
    std::vector<std::uint8_t> challenge;
  };
  Result CheckResponse(std::span<const KeyValue> keys, std::string& reply);
  // Each returns the reason the answer is refused, or nothing.
  std::optional<std::string> CollectAnswer(std::span<const KeyValue> keys, Answer& answer) const;
  std::optional<std::string> CheckAsked(const Answer& answer, std::optional<Asked>& asked) const;
  std::optional<std::string> VerifyResponse(const Answer& answer) const;

  ChapConfig config_;
  State state_ = State::kWaitAlgorithm;
  ChapAlgorithm algorithm_ = ChapAlgorithm::kMd5;
  std::uint8_t identifier_ = 0;
  std::vector<std::uint8_t> challenge_;
  bool mutual_ = false;
};

}  // namespace vandelor::iscsi
