#include "iscsi/session/chap_throttle.h"

#include <algorithm>

#include "iscsi/pdu/text_codec.h"

namespace vandelor::iscsi {

ChapThrottle::Ms ChapThrottle::Delay(const Pace& pace, int failures) {
  if (failures < pace.free_failures) return Ms(0);
  const int doublings = std::min(failures - pace.free_failures, 30);
  const auto delay = pace.first_delay * (std::int64_t{1} << doublings);
  return std::min(delay, pace.max_delay);
}

void ChapThrottle::MakeRoom(Table& table, Clock::time_point now) {
  if (table.size() < rules_.max_records) return;
  std::erase_if(table, [&](const auto& kv) { return now - kv.second.last >= rules_.forget_after; });
  if (table.size() < rules_.max_records) return;
  // Still full of live records: the one quiet longest goes, a loss of memory that the name's
  // record makes up for when addresses are being rotated.
  const auto stalest =
      std::min_element(table.begin(), table.end(),
                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  table.erase(stalest);
}

ChapThrottle::Record& ChapThrottle::Find(Table& table, const std::string& key,
                                         Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) {
    MakeRoom(table, now);
    it = table.emplace(key, Record{}).first;
  } else if (now - it->second.last >= rules_.forget_after) {
    it->second = Record{};
  }
  return it->second;
}

bool ChapThrottle::Known(const std::string& pair, Clock::time_point now) {
  const auto it = known_.find(pair);
  if (it == known_.end()) return false;
  if (now - it->second < rules_.remember_success) return true;
  known_.erase(it);
  return false;
}

ChapThrottle::Admission ChapThrottle::Admit(const std::string& address, const std::string& name,
                                            Clock::time_point now) {
  const std::string name_key = LowerCase(name);
  const std::lock_guard lock(mutex_);
  Record& a = Find(addresses_, address, now);
  Record* n = Known(address + '\n' + name_key, now) ? nullptr : &Find(names_, name_key, now);

  Admission admission;
  admission.at = now;
  const bool address_gated = a.failures >= rules_.address.free_failures;
  if (address_gated) admission.at = std::max(admission.at, a.next_free);
  if (n != nullptr && n->failures >= rules_.name.free_failures) {
    admission.at = std::max(admission.at, n->next_free);
  }
  if (admission.at - now > rules_.max_wait) return admission;  // not counted: never checked

  admission.check = true;
  ++a.failures;
  a.last = now;
  a.next_free = std::max(a.next_free, admission.at + Delay(rules_.address, a.failures));
  if (n != nullptr) {
    // An address already held to its own pace adds nothing here: one address guessing slowly
    // must not close the name to the allowed initiator's other hosts.
    if (!address_gated) {
      ++n->failures;
      admission.counted_name = true;
    }
    n->last = now;
    n->next_free = std::max(n->next_free, admission.at + Delay(rules_.name, n->failures));
  }
  return admission;
}

void ChapThrottle::Passed(const std::string& address, const std::string& name,
                          const Admission& admission, Clock::time_point now) {
  const std::string name_key = LowerCase(name);
  const std::lock_guard lock(mutex_);
  if (const auto it = addresses_.find(address); it != addresses_.end()) {
    it->second.failures = std::max(0, it->second.failures - 1);
  }
  if (admission.counted_name) {
    if (const auto it = names_.find(name_key); it != names_.end()) {
      it->second.failures = std::max(0, it->second.failures - 1);
    }
  }
  const std::string pair = address + '\n' + name_key;
  if (known_.size() >= rules_.max_records && known_.find(pair) == known_.end()) {
    std::erase_if(known_,
                  [&](const auto& kv) { return now - kv.second >= rules_.remember_success; });
    if (known_.size() >= rules_.max_records) {
      known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& x, const auto& y) {
        return x.second < y.second;
      }));
    }
  }
  known_[pair] = now;
}

}  // namespace vandelor::iscsi
