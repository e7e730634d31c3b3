#include "iscsi/scsi/rbd_gateways.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vandelor::iscsi::scsi {
namespace {

using Clock = std::chrono::steady_clock;

// A writer whose image saw no I/O for this long has lost its initiators (their path to it
// broke, or they moved on): it lets another gateway take the lock.
constexpr auto kQuiet = std::chrono::seconds(2);
// A gateway that has not answered by then is gone, or cut off from the cluster. Not much
// shorter: a live writer taken for gone is fenced off and serves nothing until restarted, and
// on a loaded machine (the OSDs and the gateway sharing cores) an answer took over a second.
constexpr std::uint64_t kAnswerMilliseconds = 3000;
constexpr std::uint32_t kWatchSeconds = 10;

// One thread on which every cluster call of the gateways is made, in order: never in a
// librados callback, which must not wait for the cluster.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }
  // Runs `task` on the thread and waits for it; at once when called there (from a watcher).
  template <typename Task>
  auto Run(Task task) {
    if (OnThread()) return task();
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto result = packaged.get_future();
    Post([&packaged] { packaged(); });
    return result.get();
  }
  // Tasks not yet begun are dropped.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      tasks_.clear();
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      if (stopped_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

// A client's address names it as "IP:PORT/NONCE", perhaps with a protocol before it; the
// nonce tells one client from every other, whichever way the address was written.
std::string ClientKey(std::string_view address) {
  const auto slash = address.rfind('/');
  if (slash == std::string_view::npos) return std::string(address);
  auto end = slash + 1;
  while (end < address.size() && address[end] >= '0' && address[end] <= '9') ++end;
  return std::string(address.substr(slash + 1, end - slash - 1));
}

// A port's record: "TARGET\nADDRESS\nPORT\nCLIENT".
std::string EncodeRecord(const GatewayPort& port, const std::string& client) {
  return port.target_name + "\n" + port.address + "\n" + std::to_string(port.port) + "\n" + client;
}

struct Record {
  GatewayPort port;
  std::string client;
};

std::optional<Record> DecodeRecord(std::uint16_t tag, std::string_view text) {
  std::array<std::string, 4> fields;
  std::size_t field = 0;
  for (const char c : text) {
    if (c != '\n') {
      fields[field] += c;
    } else if (++field == fields.size()) {
      return std::nullopt;
    }
  }
  if (field != 3) return std::nullopt;
  const unsigned long port = std::strtoul(fields[2].c_str(), nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  return Record{{tag, fields[0], fields[1], static_cast<std::uint16_t>(port)}, fields[3]};
}

// The payloads of the answers to a notice.
std::vector<std::string> AckPayloads(char* reply, std::size_t length) {
  std::vector<std::string> payloads;
  notify_ack_t* acks = nullptr;
  notify_timeout_t* timeouts = nullptr;
  std::size_t ack_count = 0;
  std::size_t timeout_count = 0;
  if (rados_decode_notify_response(reply, length, &acks, &ack_count, &timeouts, &timeout_count) < 0)
    return payloads;
  for (std::size_t i = 0; i < ack_count; ++i)
    payloads.emplace_back(acks[i].payload == nullptr ? "" : acks[i].payload,
                          acks[i].payload == nullptr ? 0 : acks[i].payload_len);
  rados_free_notify_response(acks, ack_count, timeouts);
  return payloads;
}

bool SameStates(const std::vector<GatewayPortState>& a, const std::vector<GatewayPortState>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].port == b[i].port) || a[i].writer != b[i].writer || a[i].here != b[i].here)
      return false;
  }
  return true;
}

class Gateways final : public RbdGateways {
 public:
  Gateways(std::shared_ptr<void> keep, rados_ioctx_t io, rbd_image_t image, std::string object,
           std::string address, bool lock_feature)
      : keep_(std::move(keep)),
        io_(io),
        image_(image),
        object_(std::move(object)),
        address_(std::move(address)),
        key_(ClientKey(address_)),
        lock_feature_(lock_feature) {}
  ~Gateways() override;
  Gateways(const Gateways&) = delete;
  Gateways& operator=(const Gateways&) = delete;

  // Watches the list, takes the lock where it is free, and reads the list.
  int Start();

  std::string Announce(const std::vector<GatewayPort>& ports) override {
    return worker_.Run([&] { return Publish(ports); });
  }
  std::vector<GatewayPortState> Ports() const override;
  void WatchPorts(std::function<void()> changed) override {
    std::lock_guard lock(callback_mutex_);
    changed_ = std::move(changed);
  }

  void AwaitLock(Resume resume) override;
  void NoteIo() override {
    last_io_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void NoteFenced() override;
  bool Fenced() const override {
    std::lock_guard lock(mutex_);
    return fenced_;
  }

 private:
  static void Notified(void* argument, std::uint64_t notify_id, std::uint64_t cookie,
                       std::uint64_t notifier, void* data, std::size_t length);
  static void WatchFailed(void* argument, std::uint64_t cookie, int error);
  int Watch();
  std::string Publish(const std::vector<GatewayPort>& ports);
  // Reads the list and the lock's owner again; tells the watcher when the ports changed.
  void Refresh();
  void Changed();
  std::vector<std::string> Owners();
  // Asks the gateway of client `owner` (`verb`: "ping" or "release"); its answer, or an empty
  // text when it gave none in time.
  std::string Ask(const std::string& verb, const std::string& owner);
  // Answers a request to let go of the lock, letting go when the image has been quiet.
  void Release(std::uint64_t notify_id, std::uint64_t cookie);
  void Ack(std::uint64_t notify_id, std::uint64_t cookie, const std::string& payload) {
    rados_notify_ack(io_, object_.c_str(), notify_id, cookie, payload.data(),
                     static_cast<int>(payload.size()));
  }
  // Tells the other gateways to read the list and the lock's holder again.
  void NotifyChanged();
  struct Notice {
    Gateways* gateways;
    char* reply = nullptr;
    std::size_t length = 0;
  };
  static void NoticeDone(rados_completion_t completion, void* argument);
  void Decide();
  // Makes this gateway the writer, by asking, or by breaking the lock of one that is gone.
  // Returns 0 or the errno value the waiting writes fail with.
  int TakeLock();
  int Acquire();
  bool Quiet() const {
    const auto last = last_io_.load(std::memory_order_relaxed);
    return last == 0 || Clock::now() - Clock::time_point(Clock::duration(last)) >= kQuiet;
  }

  const std::shared_ptr<void> keep_;
  const rados_ioctx_t io_;
  const rbd_image_t image_;
  const std::string object_;
  const std::string address_;  // this client's, as rados_getaddrs gives it
  const std::string key_;
  const bool lock_feature_;
  std::atomic<Clock::rep> last_io_{0};

  mutable std::mutex mutex_;
  std::map<std::uint16_t, Record> records_;
  std::string owner_key_;  // the lock holder's client
  bool fenced_ = false;
  std::vector<Resume> waiting_;
  bool deciding_ = false;

  // Only the worker uses these.
  std::set<std::uint16_t> announced_;
  std::optional<std::uint64_t> cookie_;
  std::vector<GatewayPortState> told_;

  // Notices under way, waited for before the I/O context goes.
  std::mutex notices_mutex_;
  std::condition_variable notices_done_;
  int notices_ = 0;

  // Held while the watcher runs, so that WatchPorts({}) returns after its last call.
  std::recursive_mutex callback_mutex_;
  std::function<void()> changed_;

  Worker worker_;
};

Gateways::~Gateways() {
  worker_.Run([this] {
    // A clean end lets another gateway write at once; the others hear of it now rather than
    // at their next write.
    int owner = 0;
    if (lock_feature_ && rbd_is_exclusive_lock_owner(image_, &owner) == 0 && owner != 0 &&
        rbd_lock_release(image_) == 0)
      NotifyChanged();
    if (cookie_) rados_unwatch2(io_, *cookie_);
    cookie_.reset();
  });
  worker_.Stop();
  rados_watch_flush(rados_ioctx_get_cluster(io_));
  {
    std::unique_lock lock(notices_mutex_);
    notices_done_.wait(lock, [this] { return notices_ == 0; });
  }
  rados_ioctx_destroy(io_);
}

int Gateways::Watch() {
  if (cookie_) {
    rados_unwatch2(io_, *cookie_);
    cookie_.reset();
  }
  rados_write_op_t op = rados_create_write_op();
  rados_write_op_create(op, LIBRADOS_CREATE_IDEMPOTENT, nullptr);
  int result = rados_write_op_operate(op, io_, object_.c_str(), nullptr, 0);
  rados_release_write_op(op);
  std::uint64_t cookie = 0;
  if (result == 0)
    result = rados_watch3(io_, object_.c_str(), &cookie, &Gateways::Notified,
                          &Gateways::WatchFailed, kWatchSeconds, this);
  if (result == 0) cookie_ = cookie;
  if (result == -ESHUTDOWN) NoteFenced();
  return result;
}

int Gateways::Start() {
  return worker_.Run([this] {
    if (const int result = Watch(); result < 0) return result;
    if (lock_feature_) {
      const auto owners = Owners();
      // A holder that does not answer died without letting go: librbd would wait half a
      // minute for its watch to lapse.
      if (!owners.empty() && ClientKey(owners.front()) != key_ &&
          Ask("ping", owners.front()).empty())
        rbd_lock_break(image_, RBD_LOCK_MODE_EXCLUSIVE, owners.front().c_str());
      // Refused (EROFS) while another gateway writes; the attempt has put librbd in its
      // managed mode all the same, where the lock never moves without being asked.
      if (rbd_lock_acquire(image_, RBD_LOCK_MODE_EXCLUSIVE) == 0) NotifyChanged();
    }
    Refresh();
    return 0;
  });
}

std::vector<std::string> Gateways::Owners() {
  rbd_lock_mode_t mode{};
  std::array<char*, 8> owners{};
  std::size_t count = owners.size();
  if (rbd_lock_get_owners(image_, &mode, owners.data(), &count) < 0) return {};
  std::vector<std::string> result(owners.begin(), owners.begin() + static_cast<long>(count));
  rbd_lock_get_owners_cleanup(owners.data(), count);
  return result;
}

void Gateways::Refresh() {
  std::map<std::uint16_t, Record> records;
  rados_read_op_t op = rados_create_read_op();
  rados_omap_iter_t iter = nullptr;
  unsigned char more = 0;
  int listed = 0;
  rados_read_op_omap_get_vals2(op, "", "", 65536, &iter, &more, &listed);
  int result = rados_read_op_operate(op, io_, object_.c_str(), 0);
  if (result == 0 && listed == 0) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t key_length = 0;
    std::size_t value_length = 0;
    while (rados_omap_get_next2(iter, &key, &value, &key_length, &value_length) == 0 &&
           key != nullptr) {
      const unsigned long tag = std::strtoul(std::string(key, key_length).c_str(), nullptr, 10);
      auto record = DecodeRecord(static_cast<std::uint16_t>(tag),
                                 std::string_view(value == nullptr ? "" : value, value_length));
      if (tag <= 65535 && record) records.emplace(static_cast<std::uint16_t>(tag), *record);
    }
  }
  if (iter != nullptr) rados_omap_get_end(iter);
  rados_release_read_op(op);
  if (result == -ESHUTDOWN) NoteFenced();
  std::string owner_key;
  if (lock_feature_) {
    const auto owners = Owners();
    if (!owners.empty()) owner_key = ClientKey(owners.front());
  }
  {
    std::lock_guard lock(mutex_);
    if (result == 0) records_ = std::move(records);
    owner_key_ = owner_key;
  }
  Changed();
}

void Gateways::Changed() {
  auto now = Ports();
  if (SameStates(now, told_)) return;
  told_ = std::move(now);
  std::lock_guard lock(callback_mutex_);
  if (changed_) changed_();
}

std::vector<GatewayPortState> Gateways::Ports() const {
  std::lock_guard lock(mutex_);
  std::vector<GatewayPortState> ports;
  for (const auto& [tag, record] : records_) {
    const std::string client = ClientKey(record.client);
    // Without the lock every gateway writes, each path as good as another.
    const bool writer = !lock_feature_ || (!owner_key_.empty() && client == owner_key_);
    ports.push_back({record.port, writer && !fenced_, client == key_});
  }
  return ports;
}

std::string Gateways::Publish(const std::vector<GatewayPort>& ports) {
  if (!cookie_) Watch();
  std::set<std::uint16_t> tags;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (const auto& port : ports) {
    tags.insert(port.portal_group);
    keys.push_back(std::to_string(port.portal_group));
    values.push_back(EncodeRecord(port, address_));
  }
  std::vector<std::string> dropped;
  for (const auto tag : announced_)
    if (!tags.contains(tag)) dropped.push_back(std::to_string(tag));
  auto pointers = [](const std::vector<std::string>& texts, std::vector<const char*>& data,
                     std::vector<std::size_t>& lengths) {
    for (const auto& text : texts) {
      data.push_back(text.data());
      lengths.push_back(text.size());
    }
  };
  std::vector<const char*> key_data, value_data, dropped_data;
  std::vector<std::size_t> key_lengths, value_lengths, dropped_lengths;
  pointers(keys, key_data, key_lengths);
  pointers(values, value_data, value_lengths);
  pointers(dropped, dropped_data, dropped_lengths);
  rados_write_op_t op = rados_create_write_op();
  rados_write_op_create(op, LIBRADOS_CREATE_IDEMPOTENT, nullptr);
  if (!dropped.empty())
    rados_write_op_omap_rm_keys2(op, dropped_data.data(), dropped_lengths.data(), dropped.size());
  if (!keys.empty())
    rados_write_op_omap_set2(op, key_data.data(), value_data.data(), key_lengths.data(),
                             value_lengths.data(), keys.size());
  const int result = rados_write_op_operate(op, io_, object_.c_str(), nullptr, 0);
  rados_release_write_op(op);
  if (result < 0) {
    if (result == -ESHUTDOWN) NoteFenced();
    return "the gateways' list " + object_ + " cannot be written: " + std::strerror(-result);
  }
  announced_ = std::move(tags);
  NotifyChanged();
  Refresh();
  return "";
}

// Not waited for: a gateway that died keeps its watch for a while, and waiting for its answer
// would hold up the worker for the whole timeout, and with it the lock's hand-over.
void Gateways::NotifyChanged() {
  static const std::string kChanged = "changed";
  auto* notice = new Notice{this};
  rados_completion_t completion = nullptr;
  if (rados_aio_create_completion2(notice, &Gateways::NoticeDone, &completion) < 0) {
    delete notice;
    return;
  }
  {
    std::lock_guard lock(notices_mutex_);
    ++notices_;
  }
  if (rados_aio_notify(io_, object_.c_str(), completion, kChanged.data(),
                       static_cast<int>(kChanged.size()), kAnswerMilliseconds, &notice->reply,
                       &notice->length) < 0) {
    rados_aio_release(completion);
    NoticeDone(nullptr, notice);
  }
}

void Gateways::NoticeDone(rados_completion_t completion, void* argument) {
  auto* notice = static_cast<Notice*>(argument);
  Gateways* self = notice->gateways;
  if (notice->reply != nullptr) rados_buffer_free(notice->reply);
  if (completion != nullptr) rados_aio_release(completion);
  delete notice;
  std::lock_guard lock(self->notices_mutex_);
  if (--self->notices_ == 0) self->notices_done_.notify_all();
}

std::string Gateways::Ask(const std::string& verb, const std::string& owner) {
  const std::string owner_key = ClientKey(owner);
  const std::string question = verb + " " + owner_key;
  char* reply = nullptr;
  std::size_t length = 0;
  // Times out while a gateway that died still has its watch; the acks given are there.
  rados_notify2(io_, object_.c_str(), question.data(), static_cast<int>(question.size()),
                kAnswerMilliseconds, &reply, &length);
  std::string answer;
  if (reply != nullptr) {
    for (const auto& payload : AckPayloads(reply, length))
      if (payload.starts_with(owner_key + " ")) answer = payload.substr(owner_key.size() + 1);
    rados_buffer_free(reply);
  }
  return answer;
}

void Gateways::Notified(void* argument, std::uint64_t notify_id, std::uint64_t cookie,
                        std::uint64_t, void* data, std::size_t length) {
  auto* self = static_cast<Gateways*>(argument);
  const std::string note(static_cast<const char*>(data), length);
  const auto space = note.find(' ');
  if (space != std::string::npos && note.substr(space + 1) == self->key_) {
    // Answered at once where no cluster call is needed: an answer queued behind the worker's
    // own calls could come too late, and a live writer taken for gone is fenced off. Letting
    // go of the lock waits for the cluster, so that one is the worker's.
    const std::string verb = note.substr(0, space);
    if (verb != "release") return self->Ack(notify_id, cookie, self->key_ + " alive");
    if (!self->Quiet()) return self->Ack(notify_id, cookie, self->key_ + " busy");
    self->worker_.Post([self, notify_id, cookie] { self->Release(notify_id, cookie); });
    return;
  }
  self->Ack(notify_id, cookie, "");
  if (note == "changed") self->worker_.Post([self] { self->Refresh(); });
}

void Gateways::Release(std::uint64_t notify_id, std::uint64_t cookie) {
  int owner = 0;
  const bool holds = rbd_is_exclusive_lock_owner(image_, &owner) == 0 && owner != 0;
  // Busy: the lock stays, or it would bounce between gateways with every write.
  if (holds && !Quiet()) return Ack(notify_id, cookie, key_ + " busy");
  if (holds && rbd_lock_release(image_) < 0) return Ack(notify_id, cookie, key_ + " busy");
  Ack(notify_id, cookie, key_ + " released");
  if (!holds) return;
  {
    std::lock_guard lock(mutex_);
    if (owner_key_ == key_) owner_key_.clear();
  }
  Changed();
  // The others hear of it even when the gateway that asked never takes the lock.
  NotifyChanged();
}

void Gateways::WatchFailed(void* argument, std::uint64_t, int error) {
  auto* self = static_cast<Gateways*>(argument);
  if (error == -ESHUTDOWN) self->NoteFenced();
  // Notices may have gone by unheard.
  self->worker_.Post([self] {
    if (self->Watch() == 0) self->Refresh();
  });
}

void Gateways::NoteFenced() {
  {
    std::lock_guard lock(mutex_);
    if (fenced_) return;
    fenced_ = true;
  }
  if (worker_.OnThread()) {
    Changed();
  } else {
    worker_.Post([this] { Changed(); });
  }
}

void Gateways::AwaitLock(Resume resume) {
  std::unique_lock lock(mutex_);
  if (fenced_) {
    lock.unlock();
    return resume(ESHUTDOWN);
  }
  waiting_.push_back(std::move(resume));
  if (deciding_) return;
  deciding_ = true;
  worker_.Post([this] { Decide(); });
}

void Gateways::Decide() {
  const int outcome = TakeLock();
  std::vector<Resume> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
    deciding_ = false;
  }
  for (auto& resume : waiting) resume(outcome);
}

int Gateways::TakeLock() {
  // Without the feature librbd refuses a write only where the image itself is read-only.
  if (!lock_feature_) return EIO;
  int owner = 0;
  if (rbd_is_exclusive_lock_owner(image_, &owner) == 0 && owner != 0) return 0;
  {
    std::lock_guard lock(mutex_);
    if (fenced_) return ESHUTDOWN;
  }
  const auto owners = Owners();
  if (!owners.empty() && ClientKey(owners.front()) != key_) {
    const std::string answer = Ask("release", owners.front());
    if (answer == "busy") return EAGAIN;
    // No answer: it is gone. Breaking the lock fences it off, so that a writer merely cut off
    // from the cluster cannot write again once it is back.
    if (answer.empty()) {
      const int broken = rbd_lock_break(image_, RBD_LOCK_MODE_EXCLUSIVE, owners.front().c_str());
      if (broken == -ESHUTDOWN) NoteFenced();
      if (broken < 0 && broken != -ENOENT) return broken == -ESHUTDOWN ? ESHUTDOWN : EAGAIN;
    }
  }
  return Acquire();
}

int Gateways::Acquire() {
  const int result = rbd_lock_acquire(image_, RBD_LOCK_MODE_EXCLUSIVE);
  if (result == -ESHUTDOWN) {
    NoteFenced();
    return ESHUTDOWN;
  }
  if (result < 0) {
    // Another gateway was quicker: the initiator tries again.
    Refresh();
    return EAGAIN;
  }
  {
    std::lock_guard lock(mutex_);
    owner_key_ = key_;
  }
  NotifyChanged();
  Changed();
  return 0;
}

}  // namespace

std::unique_ptr<RbdGateways> OpenRbdGateways(std::shared_ptr<void> keep, rados_ioctx_t pool,
                                             rbd_image_t image, const std::string& pool_image,
                                             const std::string& image_id) {
  auto refuse = [&](const std::string& what, int result) {
    throw std::runtime_error("image rbd:" + pool_image + " cannot be shared by gateways: " + what +
                             ": " + std::strerror(-result));
  };
  std::uint64_t features = 0;
  if (const int result = rbd_get_features(image, &features); result < 0)
    refuse("its features unknown", result);
  rados_t cluster = rados_ioctx_get_cluster(pool);
  char* addresses = nullptr;
  if (const int result = rados_getaddrs(cluster, &addresses); result < 0)
    refuse("no client address", result);
  const std::string address(addresses);
  rados_buffer_free(addresses);
  // A context of its own: its watch ends with it.
  rados_ioctx_t io = nullptr;
  if (const int result = rados_ioctx_create2(cluster, rados_ioctx_get_id(pool), &io); result < 0)
    refuse("no I/O context", result);
  const std::string object = "vandelor.gw." + image_id;
  auto gateways = std::make_unique<Gateways>(std::move(keep), io, image, object, address,
                                             (features & RBD_FEATURE_EXCLUSIVE_LOCK) != 0);
  if (const int result = gateways->Start(); result < 0) refuse("no watch on " + object, result);
  return gateways;
}

}  // namespace vandelor::iscsi::scsi
