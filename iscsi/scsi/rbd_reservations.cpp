#include "iscsi/scsi/rbd_reservations.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vandelor::iscsi::scsi {
namespace {

// The largest state: 64 registrations of the longest names iSCSI allows, twice over.
constexpr std::size_t kMaxBytes = 64 * 1024;
// A target that has not answered a change's notice by then is gone or cut off: its watch ends
// soon after (kWatchSeconds), and until it is back it reads the state for every decision.
constexpr std::uint64_t kNotifyMilliseconds = 5000;
constexpr std::uint32_t kWatchSeconds = 10;

// A notice's text: the sender's token, then a line "CODE PORT" for each unit attention owed.
std::string NoteOf(const std::string& sender, const Attentions& owed) {
  std::string note = sender + "\n";
  for (const auto& [port, code] : owed) note += std::to_string(code) + " " + port + "\n";
  return note;
}

Attentions AttentionsIn(std::string_view note) {
  Attentions owed;
  std::istringstream lines{std::string(note.substr(note.find('\n') + 1))};
  unsigned code = 0;
  std::string port;
  while (lines >> code >> port) owed.emplace_back(port, static_cast<std::uint16_t>(code));
  return owed;
}

class RbdReservationStore final : public ReservationStore {
 public:
  RbdReservationStore(std::shared_ptr<void> keep, rados_ioctx_t io, rados_ioctx_t notify_io,
                      std::string object, std::string owner, std::string where)
      : keep_(std::move(keep)),
        io_(io),
        notify_io_(notify_io),
        object_(std::move(object)),
        owner_(std::move(owner)),
        where_(std::move(where)),
        sender_(std::to_string(std::random_device{}()) + "." +
                std::to_string(std::random_device{}())) {}
  ~RbdReservationStore() override {
    Watch({});
    rados_ioctx_destroy(notify_io_);
    rados_ioctx_destroy(io_);
  }
  RbdReservationStore(const RbdReservationStore&) = delete;
  RbdReservationStore& operator=(const RbdReservationStore&) = delete;

  bool Shared() const override { return true; }
  int Load(StoredReservations& out) override;
  int Save(const ReservationState& state, std::uint64_t version) override;
  void Announce(const Attentions& owed) override {
    const std::string note = NoteOf(sender_, owed);
    char* reply = nullptr;
    std::size_t reply_length = 0;
    (void)rados_notify2(notify_io_, object_.c_str(), note.data(), static_cast<int>(note.size()),
                        kNotifyMilliseconds, &reply, &reply_length);
    if (reply != nullptr) rados_buffer_free(reply);
  }
  void Watch(std::function<void(const Attentions&)> changed) override;

 private:
  static void Notified(void* argument, std::uint64_t notify_id, std::uint64_t cookie,
                       std::uint64_t notifier, void* data, std::size_t length);
  static void WatchFailed(void* argument, std::uint64_t cookie, int error);
  void Tell(const Attentions& owed);
  // Starts the watch when wanted and not running (the object must exist to be watched).
  void EnsureWatch();
  // flush: wait for the callbacks under way too, which may wait for the device's lock; only
  // where that lock is not held.
  void EndWatch(std::unique_lock<std::mutex>& lock, bool flush);

  const std::shared_ptr<void> keep_;
  const rados_ioctx_t io_;
  // A notice waits for the other targets, outside every lock; the version of a read must not
  // be the notice's.
  const rados_ioctx_t notify_io_;
  const std::string object_;
  const std::string owner_;
  const std::string where_;
  // Tells this store's own notices from other targets'.
  const std::string sender_;
  // The version a read reports is the context's last one: one operation at a time.
  std::mutex io_mutex_;
  std::vector<char> buffer_ = std::vector<char>(kMaxBytes);
  std::mutex watch_mutex_;
  std::function<void(const Attentions&)> changed_;
  std::optional<std::uint64_t> cookie_;
  std::atomic<bool> watching_{false};
};

int RbdReservationStore::Load(StoredReservations& out) {
  EnsureWatch();
  std::lock_guard lock(io_mutex_);
  // Taken before the read: a watch lost during it does not vouch for it.
  out.watched = watching_.load();
  const int read = rados_read(io_, object_.c_str(), buffer_.data(), buffer_.size(), 0);
  if (read == -ENOENT) {
    out.state = {};
    out.version = 0;  // Save creates the object
    return 0;
  }
  if (read < 0) return -read;
  if (static_cast<std::size_t>(read) == buffer_.size()) return EFBIG;
  out.version = rados_get_last_version(io_);
  const std::string text(buffer_.data(), static_cast<std::size_t>(read));
  out.state = text.empty() ? ReservationState{} : DecodeReservations(text, owner_, where_);
  return 0;
}

int RbdReservationStore::Save(const ReservationState& state, std::uint64_t version) {
  // Kept even when empty: the generation must not start over.
  const std::string text = EncodeReservations(state, owner_);
  rados_write_op_t op = rados_create_write_op();
  if (version == 0) {
    rados_write_op_create(op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
  } else {
    rados_write_op_assert_version(op, version);
  }
  rados_write_op_write_full(op, text.data(), text.size());
  std::unique_lock lock(io_mutex_);
  const int result = rados_write_op_operate(op, io_, object_.c_str(), nullptr, 0);
  lock.unlock();
  rados_release_write_op(op);
  // Another target saved since the read (or made the object first).
  if (result == -ERANGE || result == -EOVERFLOW || result == -EEXIST) return ECANCELED;
  return result < 0 ? -result : 0;
}

void RbdReservationStore::Tell(const Attentions& owed) {
  std::function<void(const Attentions&)> changed;
  {
    std::lock_guard lock(watch_mutex_);
    changed = changed_;
  }
  if (changed) changed(owed);
}

// The notice is answered only once this target has taken it in: the target that changed the
// state answers its initiator after that.
void RbdReservationStore::Notified(void* argument, std::uint64_t notify_id, std::uint64_t cookie,
                                   std::uint64_t, void* data, std::size_t length) {
  auto* store = static_cast<RbdReservationStore*>(argument);
  const std::string_view note(static_cast<const char*>(data), length);
  if (!note.starts_with(store->sender_ + "\n")) store->Tell(AttentionsIn(note));
  rados_notify_ack(store->io_, store->object_.c_str(), notify_id, cookie, nullptr, 0);
}

// Changes may have gone by unseen: every decision reads the state until the watch is back.
void RbdReservationStore::WatchFailed(void* argument, std::uint64_t, int) {
  auto* store = static_cast<RbdReservationStore*>(argument);
  store->watching_.store(false);
  store->Tell({});
}

void RbdReservationStore::EnsureWatch() {
  if (watching_.load()) return;
  std::unique_lock lock(watch_mutex_);
  if (!changed_ || watching_.load()) return;
  EndWatch(lock, false);
  if (!changed_ || cookie_) return;
  rados_write_op_t op = rados_create_write_op();
  rados_write_op_create(op, LIBRADOS_CREATE_IDEMPOTENT, nullptr);
  std::unique_lock io_lock(io_mutex_);
  int result = rados_write_op_operate(op, io_, object_.c_str(), nullptr, 0);
  io_lock.unlock();
  rados_release_write_op(op);
  std::uint64_t cookie = 0;
  if (result == 0) {
    result = rados_watch3(io_, object_.c_str(), &cookie, &RbdReservationStore::Notified,
                          &RbdReservationStore::WatchFailed, kWatchSeconds, this);
  }
  if (result != 0) return;
  cookie_ = cookie;
  watching_.store(true);
}

// librados waits for a callback under way, which takes the mutex.
void RbdReservationStore::EndWatch(std::unique_lock<std::mutex>& lock, bool flush) {
  if (!cookie_) return;
  const std::uint64_t cookie = *cookie_;
  cookie_.reset();
  watching_.store(false);
  lock.unlock();
  rados_unwatch2(io_, cookie);
  if (flush) rados_watch_flush(rados_ioctx_get_cluster(io_));
  lock.lock();
}

void RbdReservationStore::Watch(std::function<void(const Attentions&)> changed) {
  std::unique_lock lock(watch_mutex_);
  const bool wanted = static_cast<bool>(changed);
  changed_ = std::move(changed);
  if (!wanted) {
    EndWatch(lock, true);
    return;
  }
  lock.unlock();
  EnsureWatch();
}

}  // namespace

std::unique_ptr<ReservationStore> OpenRbdReservationStore(std::shared_ptr<void> keep,
                                                          rados_ioctx_t pool,
                                                          const std::string& image,
                                                          const std::string& image_id) {
  // Contexts of its own: the version of the last read is the context's.
  rados_ioctx_t io = nullptr;
  rados_ioctx_t notify_io = nullptr;
  int result = rados_ioctx_create2(rados_ioctx_get_cluster(pool), rados_ioctx_get_id(pool), &io);
  if (result == 0) {
    result =
        rados_ioctx_create2(rados_ioctx_get_cluster(pool), rados_ioctx_get_id(pool), &notify_io);
    if (result < 0) rados_ioctx_destroy(io);
  }
  if (result < 0) {
    throw std::runtime_error(
        "image rbd:" + image +
        " cannot keep its reservations in the cluster: " + std::strerror(-result));
  }
  const std::string pool_name = image.substr(0, image.find('/'));
  const std::string object = "vandelor.pr." + image_id;
  return std::make_unique<RbdReservationStore>(
      std::move(keep), io, notify_io, object, "rbd image " + image_id,
      "reservation state object " + pool_name + "/" + object + " (rados rm)");
}

}  // namespace vandelor::iscsi::scsi
