#include "iscsi/session/chap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vandelor::iscsi {
namespace {

constexpr std::string_view kChapKeys[] = {"CHAP_A", "CHAP_I", "CHAP_C", "CHAP_N", "CHAP_R"};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view digits) {
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 2 + 1);
  std::size_t i = 0;
  if (digits.size() % 2 == 1) {
    // An odd count has its leading zero implied.
    const int d = HexDigit(digits[0]);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(d));
    i = 1;
  }
  for (; i < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]);
    const int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int d = Base64Digit(text[i]);
    if (d < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(d);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (pad == 2) {
    if (count != 2 || (bits & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (pad == 1) {
    if (count != 3 || (bits & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

std::size_t DigestLength(ChapAlgorithm algorithm) {
  return algorithm == ChapAlgorithm::kSha256 ? 32 : 16;
}

const char* AlgorithmName(ChapAlgorithm algorithm) {
  return algorithm == ChapAlgorithm::kSha256 ? "SHA-256" : "MD5";
}

// Bytes from the kernel's random source, which blocks only before it is first seeded.
void RandomBytes(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("the system gives no random numbers: ") +
                               std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeBinaryValue(std::string_view text,
                                                           std::size_t max_bytes) {
  if (text.size() < 3 || text[0] != '0') return std::nullopt;
  const char form = text[1];
  const std::string_view body = text.substr(2);
  // The encoded length bounds the work before anything is decoded.
  std::optional<std::vector<std::uint8_t>> out;
  if (form == 'x' || form == 'X') {
    if (body.size() > 2 * max_bytes) return std::nullopt;
    out = DecodeHex(body);
  } else if (form == 'b' || form == 'B') {
    if (body.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
    out = DecodeBase64(body);
  }
  if (!out || out->empty() || out->size() > max_bytes) return std::nullopt;
  return out;
}

std::string HexBinaryValue(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::vector<std::uint8_t> ChapDigest(ChapAlgorithm algorithm, std::uint8_t identifier,
                                     std::string_view secret,
                                     std::span<const std::uint8_t> challenge) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  const EVP_MD* md = algorithm == ChapAlgorithm::kSha256 ? EVP_sha256() : EVP_md5();
  std::vector<std::uint8_t> out(DigestLength(algorithm));
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), &identifier, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), secret.data(), secret.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), challenge.data(), challenge.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error(std::string("OpenSSL cannot compute ") + AlgorithmName(algorithm));
  }
  return out;
}

bool IsChapKey(std::string_view key) {
  for (const auto k : kChapKeys) {
    if (key == k) return true;
  }
  return false;
}

ChapExchange::Result ChapExchange::Fail(std::string reason) {
  state_ = State::kFailed;
  challenge_.clear();
  return {Outcome::kFailed, std::move(reason)};
}

ChapExchange::Result ChapExchange::Step(std::span<const KeyValue> keys, std::string& reply) {
  if (state_ == State::kFailed) return {Outcome::kFailed, "CHAP failed before"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i].key == keys[j].key) return Fail(keys[i].key + " given twice");
    }
  }
  try {
    switch (state_) {
      case State::kWaitAlgorithm:
        for (const auto& kv : keys) {
          if (kv.key != "CHAP_A") return Fail(kv.key + " before the target's challenge");
        }
        if (keys.empty()) return {};
        return ChooseAlgorithm(keys.front().value, reply);
      case State::kWaitResponse:
        return CheckResponse(keys, reply);
      case State::kDone:
        if (keys.empty()) return {Outcome::kAuthenticated, {}};
        return Fail(keys.front().key + " after CHAP was complete");
      case State::kFailed:
        break;
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Fail("CHAP failed before");
}

ChapExchange::Result ChapExchange::ChooseAlgorithm(std::string_view offered, std::string& reply) {
  if (offered.size() > kMaxChapText) {
    return Fail("CHAP_A longer than " + std::to_string(kMaxChapText) + " bytes");
  }
  bool md5 = false;
  bool sha256 = false;
  std::string_view rest = offered;
  for (;;) {
    const auto comma = rest.find(',');
    const auto n = ParseNumber(rest.substr(0, comma));
    if (n == static_cast<std::uint64_t>(ChapAlgorithm::kMd5)) md5 = true;
    if (n == static_cast<std::uint64_t>(ChapAlgorithm::kSha256)) sha256 = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!md5 && !sha256) {
    return Fail("CHAP_A=" + std::string(offered) +
                " offers no algorithm this target speaks (7 for SHA-256, 5 for MD5)");
  }
  // The strongest one offered, whatever the initiator's order.
  algorithm_ = sha256 ? ChapAlgorithm::kSha256 : ChapAlgorithm::kMd5;
  RandomBytes(&identifier_, 1);
  challenge_.resize(DigestLength(algorithm_));
  RandomBytes(challenge_.data(), challenge_.size());
  AppendKey(reply, "CHAP_A", std::to_string(static_cast<int>(algorithm_)));
  AppendKey(reply, "CHAP_I", std::to_string(identifier_));
  AppendKey(reply, "CHAP_C", HexBinaryValue(challenge_));
  state_ = State::kWaitResponse;
  return {};
}

std::optional<std::string> ChapExchange::CollectAnswer(std::span<const KeyValue> keys,
                                                       Answer& answer) const {
  for (const auto& kv : keys) {
    if (kv.key == "CHAP_N") {
      answer.name = &kv.value;
    } else if (kv.key == "CHAP_R") {
      answer.response = &kv.value;
    } else if (kv.key == "CHAP_I") {
      answer.identifier = &kv.value;
    } else if (kv.key == "CHAP_C") {
      answer.challenge = &kv.value;
    } else {
      return kv.key + " after the target's challenge";
    }
  }
  if (answer.name == nullptr || answer.response == nullptr) {
    return "no CHAP_N and CHAP_R in answer to the target's challenge";
  }
  if (answer.name->size() > kMaxChapText) {
    return "CHAP_N longer than " + std::to_string(kMaxChapText) + " bytes";
  }
  if ((answer.identifier == nullptr) != (answer.challenge == nullptr)) {
    return answer.identifier ? "CHAP_I without CHAP_C" : "CHAP_C without CHAP_I";
  }
  return std::nullopt;
}

std::optional<std::string> ChapExchange::CheckAsked(const Answer& answer,
                                                    std::optional<Asked>& asked) const {
  if (answer.challenge == nullptr) return std::nullopt;
  if (config_.initiator_secret.empty()) {
    return "the initiator asks the target to prove itself (mutual CHAP), but initiator_pwd is "
           "not set";
  }
  const auto id =
      answer.identifier->size() <= kMaxChapText ? ParseNumber(*answer.identifier) : std::nullopt;
  if (!id || *id > 255) return "CHAP_I is not a number from 0 to 255";
  auto challenge = DecodeBinaryValue(*answer.challenge, kMaxChapBinary);
  if (!challenge) {
    return "CHAP_C is not a 0x or 0b binary value of at most " + std::to_string(kMaxChapBinary) +
           " bytes";
  }
  if (*challenge == challenge_) {
    return "the initiator sent the target's own challenge back (a reflection attack)";
  }
  asked = Asked{static_cast<std::uint8_t>(*id), std::move(*challenge)};
  return std::nullopt;
}

std::optional<std::string> ChapExchange::VerifyResponse(const Answer& answer) const {
  const auto response = DecodeBinaryValue(*answer.response, kMaxChapBinary);
  if (!response) {
    return "CHAP_R is not a 0x or 0b binary value of at most " + std::to_string(kMaxChapBinary) +
           " bytes";
  }
  if (!SameName(*answer.name, config_.initiator_name)) {
    return "CHAP_N \"" + *answer.name + "\" is not the allowed initiator";
  }
  const auto expected = ChapDigest(algorithm_, identifier_, config_.target_secret, challenge_);
  // Both lengths are public; the bytes are compared in constant time.
  const bool match = response->size() == expected.size() &&
                     CRYPTO_memcmp(response->data(), expected.data(), expected.size()) == 0;
  if (!match) {
    return std::string("wrong CHAP response (") + AlgorithmName(algorithm_) +
           "): the initiator's secret is not target_pwd";
  }
  return std::nullopt;
}

ChapExchange::Result ChapExchange::CheckResponse(std::span<const KeyValue> keys,
                                                 std::string& reply) {
  Answer answer;
  if (auto why = CollectAnswer(keys, answer)) return Fail(std::move(*why));
  // Everything after this looks at a secret, so this is where guessing is paced. A CHAP name
  // other than the allowed initiator's can never pass, so all such go as one (empty) name: made-up
  // names cannot crowd the real one's record out of the throttle.
  const std::string& paced_name =
      SameName(*answer.name, config_.initiator_name) ? *answer.name : std::string();
  if (config_.gate != nullptr && !config_.gate->Admit(paced_name)) {
    state_ = State::kFailed;
    challenge_.clear();
    return {Outcome::kNotNow,
            "too many wrong CHAP answers from its address or under its CHAP name lately; this "
            "one was not checked, try again in a few seconds"};
  }
  // What the initiator asks of the target is checked before anything is answered, and
  // answered only once the initiator has proved itself: no one learns a response to a
  // challenge of their choosing without the secret.
  std::optional<Asked> asked;
  if (auto why = CheckAsked(answer, asked)) return Fail(std::move(*why));
  if (auto why = VerifyResponse(answer)) return Fail(std::move(*why));
  if (asked) {
    AppendKey(reply, "CHAP_N", config_.target_name);
    AppendKey(reply, "CHAP_R",
              HexBinaryValue(ChapDigest(algorithm_, asked->identifier, config_.initiator_secret,
                                        asked->challenge)));
    mutual_ = true;
  }
  if (config_.gate != nullptr) config_.gate->Passed();
  challenge_.clear();
  state_ = State::kDone;
  return {Outcome::kAuthenticated, {}};
}

}  // namespace vandelor::iscsi
