#include "iscsi/scsi/rbd_image.h"

#include <rados/librados.h>
#include <rbd/librbd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "iscsi/scsi/rbd_gateways.h"
#include "iscsi/scsi/rbd_reservations.h"

namespace vandelor::iscsi::scsi {
namespace {

// Waits for one asynchronous operation, for the interface's waiting calls.
class Waiter final : public io::IoCallback {
 public:
  void IoDone(int error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    done_ = true;
    changed_.notify_one();
  }
  int Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  int error_ = 0;
};

// librbd answers with a negative errno value or a count; the interface wants errno or 0.
int ErrorOf(ssize_t result) {
  return result < 0 ? static_cast<int>(-result) : 0;
}

// The handles of one open image, released in the order librbd needs.
struct RbdHandles {
  rados_t cluster = nullptr;
  rados_ioctx_t pool = nullptr;
  rbd_image_t image = nullptr;

  RbdHandles() = default;
  RbdHandles(const RbdHandles&) = delete;
  RbdHandles& operator=(const RbdHandles&) = delete;
  ~RbdHandles() {
    if (image != nullptr) rbd_close(image);
    if (pool != nullptr) rados_ioctx_destroy(pool);
    if (cluster != nullptr) rados_shutdown(cluster);
  }
};

class RbdImage final : public BlockImage {
 public:
  RbdImage(std::shared_ptr<RbdHandles> handles, std::uint64_t size, std::string name,
           std::string id, std::uint32_t object_size)
      : handles_(std::move(handles)),
        size_(size),
        name_(std::move(name)),
        id_(std::move(id)),
        // The id stays with the image through renames and tells apart an image made again
        // under the same name, as a file's inode would.
        identity_("rbd:" + name_ + (id_.empty() ? "" : "#" + id_)),
        object_size_(object_size) {}

  ~RbdImage() override { WatchSize({}); }
  // Before the image is usable: the gateways may take its lock.
  void ShareWithGateways() {
    gateways_ = OpenRbdGateways(handles_, handles_->pool, handles_->image, name_,
                                id_.empty() ? name_.substr(name_.find('/') + 1) : id_);
  }
  RbdImage(const RbdImage&) = delete;
  RbdImage& operator=(const RbdImage&) = delete;

  std::uint64_t SizeBytes() const override { return size_.load(); }
  std::uint64_t RefreshSize() override {
    // librbd notices a resize by another client through the image's header watch; asking for
    // the size makes it read the header again if that told it to.
    std::uint64_t size = 0;
    if (rbd_get_size(handles_->image, &size) == 0) size_.store(size);
    return size_.load();
  }
  const std::string& Identity() const override { return identity_; }
  std::uint32_t AllocationUnit() const override { return object_size_; }
  void WatchSize(std::function<void()> changed) override;
  // Every target serving the image shares them; an image of the old format without an id is
  // told apart by its name.
  std::unique_ptr<ReservationStore> SharedReservations() override {
    return OpenRbdReservationStore(handles_, handles_->pool, name_,
                                   id_.empty() ? name_.substr(name_.find('/') + 1) : id_);
  }
  ImageGateways* Gateways() override { return gateways_.get(); }

  int ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    Waiter waiter;
    ReadAsync(buffer, offset, waiter);
    return waiter.Wait();
  }
  int WriteAt(std::span<const std::uint8_t> buffer, std::uint64_t offset) override {
    Waiter waiter;
    WriteAsync(buffer, offset, false, waiter);
    return waiter.Wait();
  }
  int Sync() override {
    Waiter waiter;
    SyncAsync(waiter);
    return waiter.Wait();
  }
  int Deallocate(std::uint64_t offset, std::uint64_t length) override;

  void ReadAsync(std::span<std::uint8_t> buffer, std::uint64_t offset,
                 io::IoCallback& done) override;
  void WriteAsync(std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
                  io::IoCallback& done) override;
  void SyncAsync(io::IoCallback& done) override;

  // librbd could list the objects that exist, but only object by object: too coarse to tell a
  // block's state, so every block counts as allocated.
  bool Extent(std::uint64_t, std::uint64_t, bool&, std::uint64_t&) override { return false; }
  // The OSDs read ahead for themselves; librbd's own read-ahead lives in the cache kept off.
  void Prefetch(std::uint64_t, std::uint64_t) override {}

 private:
  enum class Kind { kRead, kWrite, kDurableWrite, kDiscard, kFlush };
  // One operation in flight, all it takes to submit it again after a wait for the lock, and
  // what to tell whom when librbd completes it.
  struct Operation {
    RbdImage* image;
    io::IoCallback* done;
    Kind kind;
    std::uint64_t offset = 0;
    char* buffer = nullptr;  // a write's is only read
    std::size_t length = 0;
    bool flushing = false;  // a durable write's data is in; its flush is under way
    bool resumed = false;   // submitted again once this gateway took the lock
  };

  static void Completed(rbd_completion_t completion, void* argument);
  void Finish(Operation* operation, ssize_t result);
  // Hands the operation to librbd; when librbd refuses it at once, Finish hears why.
  void Submit(Operation* operation);
  static int SubmitTo(rbd_image_t image, const Operation& operation, rbd_completion_t completion);
  static bool Writes(const Operation& operation) {
    return !operation.flushing && operation.kind != Kind::kRead && operation.kind != Kind::kFlush;
  }

  static void HeaderUpdated(void* argument);

  std::shared_ptr<RbdHandles> handles_;
  std::atomic<std::uint64_t> size_;
  std::string name_;  // POOL/IMAGE
  std::string id_;
  // Who hears of header updates, and librbd's handle of the watch while there is one.
  std::mutex watch_mutex_;
  std::function<void()> size_changed_;
  std::optional<std::uint64_t> watch_;
  std::string identity_;
  std::uint32_t object_size_;
  // Declared last: it lets go of the lock before librbd's handles close.
  std::unique_ptr<RbdGateways> gateways_;
};

int RbdImage::SubmitTo(rbd_image_t image, const Operation& operation, rbd_completion_t completion) {
  if (operation.flushing) return rbd_aio_flush(image, completion);
  switch (operation.kind) {
    case Kind::kRead:
      return rbd_aio_read(image, operation.offset, operation.length, operation.buffer, completion);
    case Kind::kWrite:
    case Kind::kDurableWrite:
      return rbd_aio_write2(
          image, operation.offset, operation.length, operation.buffer, completion,
          operation.kind == Kind::kDurableWrite ? LIBRADOS_OP_FLAG_FADVISE_FUA : 0);
    case Kind::kDiscard:
      return rbd_aio_discard(image, operation.offset, operation.length, completion);
    case Kind::kFlush:
      break;
  }
  return rbd_aio_flush(image, completion);
}

void RbdImage::Submit(Operation* operation) {
  if (gateways_) gateways_->NoteIo();
  rbd_completion_t completion = nullptr;
  int result = rbd_aio_create_completion(operation, &RbdImage::Completed, &completion);
  if (result == 0) {
    result = SubmitTo(handles_->image, *operation, completion);
    if (result >= 0) return;
    rbd_aio_release(completion);
  }
  Finish(operation, result);
}

void RbdImage::Completed(rbd_completion_t completion, void* argument) {
  ssize_t result = rbd_aio_get_return_value(completion);
  rbd_aio_release(completion);
  auto* operation = static_cast<Operation*>(argument);
  operation->image->Finish(operation, result);
}

void RbdImage::Finish(Operation* operation, ssize_t result) {
  int error = ErrorOf(result);
  // librbd reads whole ranges, zeros past what was ever written; anything shorter is a fault.
  if (error == 0 && operation->kind == Kind::kRead &&
      static_cast<std::size_t>(result) != operation->length)
    error = EIO;
  if (error == 0 && operation->kind == Kind::kDurableWrite && !operation->flushing) {
    // With the cache off the OSDs have the data when the write completes; the flush keeps the
    // promise even when a config turned librbd's cache on.
    operation->flushing = true;
    return Submit(operation);
  }
  // Another gateway writes the image (it holds the lock): this one takes over, or the write
  // fails to be tried again. Never EROFS, which tells the initiator the disk is write-protected.
  if (error == EROFS && Writes(*operation) && gateways_ && !operation->resumed) {
    operation->resumed = true;
    return gateways_->AwaitLock([operation](int waited) {
      if (waited == 0) return operation->image->Submit(operation);
      io::IoCallback* done = operation->done;
      delete operation;
      done->IoDone(waited);
    });
  }
  // A flush without the lock: letting go of it flushed everything this gateway wrote, and one
  // whose lock was broken hears ESHUTDOWN instead.
  if (error == EROFS) error = Writes(*operation) ? EAGAIN : 0;
  if (error == ESHUTDOWN && gateways_) gateways_->NoteFenced();
  io::IoCallback* done = operation->done;
  delete operation;
  done->IoDone(error);
}

void RbdImage::ReadAsync(std::span<std::uint8_t> buffer, std::uint64_t offset,
                         io::IoCallback& done) {
  Submit(new Operation{this, &done, Kind::kRead, offset, reinterpret_cast<char*>(buffer.data()),
                       buffer.size()});
}

void RbdImage::WriteAsync(std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
                          io::IoCallback& done) {
  // librbd only reads a write's buffer.
  char* data = const_cast<char*>(reinterpret_cast<const char*>(buffer.data()));
  Submit(new Operation{this, &done, durable ? Kind::kDurableWrite : Kind::kWrite, offset, data,
                       buffer.size()});
}

void RbdImage::SyncAsync(io::IoCallback& done) {
  Submit(new Operation{this, &done, Kind::kFlush});
}

// librbd tells of every update to the image's header (a resize, a snapshot, a lock changing
// hands): the watcher asks for the size and decides whether it matters.
void RbdImage::HeaderUpdated(void* argument) {
  auto* image = static_cast<RbdImage*>(argument);
  std::function<void()> changed;
  {
    std::lock_guard lock(image->watch_mutex_);
    changed = image->size_changed_;
  }
  if (changed) changed();
}

void RbdImage::WatchSize(std::function<void()> changed) {
  std::unique_lock lock(watch_mutex_);
  size_changed_ = std::move(changed);
  if (size_changed_ && !watch_) {
    std::uint64_t handle = 0;
    // Without the watch a resize is still seen at the next reload: not worth failing the open.
    if (rbd_update_watch(handles_->image, &handle, &RbdImage::HeaderUpdated, this) == 0)
      watch_ = handle;
  } else if (!size_changed_ && watch_) {
    const std::uint64_t handle = *watch_;
    watch_.reset();
    // librbd waits for a callback under way, which takes the mutex.
    lock.unlock();
    rbd_update_unwatch(handles_->image, handle);
  }
}

int RbdImage::Deallocate(std::uint64_t offset, std::uint64_t length) {
  Waiter waiter;
  Submit(new Operation{this, &waiter, Kind::kDiscard, offset, nullptr, length});
  return waiter.Wait();
}

constexpr char kWaitLimitSeconds[] = "30";

// What went wrong opening the image, naming it as the config names it.
[[noreturn]] void Refuse(const std::string& pool_image, const std::string& what, int result) {
  std::string text = "image rbd:" + pool_image + " cannot be opened: " + what;
  if (result != 0) text += ": " + std::string(std::strerror(-result));
  throw std::runtime_error(text);
}

// Ceph's own defaults wait five minutes for an unreachable cluster at the start and forever for
// an operation: the target would seem hung, and an initiator's command would outlive every
// timeout of its own with no answer at all. Half a minute each, unless the config file or
// CEPH_ARGS chose otherwise (a value other than Ceph's default; to wait without end, set a very
// long time rather than Ceph's 0).
void LimitWaits(rados_t cluster, const std::string& image) {
  struct Limit {
    const char* name;
    const char* ceph_default;
  };
  for (const Limit limit :
       {Limit{"client_mount_timeout", "300"}, Limit{"rados_osd_op_timeout", "0"},
        Limit{"rados_mon_op_timeout", "0"}}) {
    std::array<char, 64> value{};
    if (rados_conf_get(cluster, limit.name, value.data(), value.size()) == 0 &&
        std::string_view(value.data()) != limit.ceph_default)
      continue;
    if (const int result = rados_conf_set(cluster, limit.name, kWaitLimitSeconds); result < 0)
      Refuse(image, std::string("setting ") + limit.name, result);
  }
}

void Connect(RbdHandles& handles, const std::string& pool_image) {
  const char* args = std::getenv("CEPH_ARGS");
  CephClient client = CephClientFromArgs(args != nullptr ? args : "");
  int result = rados_create2(&handles.cluster, client.cluster.c_str(), client.name.c_str(), 0);
  if (result < 0) Refuse(pool_image, "no Ceph client " + client.name, result);
  // NULL: CEPH_CONF, else the search path every Ceph tool uses.
  result = rados_conf_read_file(handles.cluster, nullptr);
  if (result < 0) Refuse(pool_image, "the Ceph config (CEPH_CONF or /etc/ceph/ceph.conf)", result);
  result = rados_conf_parse_env(handles.cluster, nullptr);
  if (result < 0) Refuse(pool_image, "CEPH_ARGS", result);
  LimitWaits(handles.cluster, pool_image);
  // Settings made here override the file and CEPH_ARGS. Without librbd's cache, a completed
  // write is in the cluster, where a failover target finds it; a partial discard zeroes its
  // range rather than skipping it, as the device promises zeros after a deallocation.
  for (auto [name, value] :
       {std::pair{"rbd_cache", "false"}, std::pair{"rbd_skip_partial_discard", "false"}}) {
    result = rados_conf_set(handles.cluster, name, value);
    if (result < 0) Refuse(pool_image, std::string("setting ") + name, result);
  }
  result = rados_connect(handles.cluster);
  if (result < 0) Refuse(pool_image, "no connection to the Ceph cluster as " + client.name, result);
}

std::string ImageId(rbd_image_t image) {
  std::array<char, 128> id{};
  return rbd_get_id(image, id.data(), id.size()) == 0 ? std::string(id.data()) : std::string();
}

}  // namespace

std::unique_ptr<BlockImage> OpenRbdImage(const std::string& pool_image) {
  std::size_t slash = pool_image.find('/');
  if (slash == 0 || slash == std::string::npos || slash + 1 == pool_image.size() ||
      pool_image.find('/', slash + 1) != std::string::npos)
    Refuse(pool_image, "not of the form rbd:POOL/IMAGE", 0);
  std::string pool = pool_image.substr(0, slash);
  std::string name = pool_image.substr(slash + 1);

  auto handles = std::make_shared<RbdHandles>();
  Connect(*handles, pool_image);
  int result = rados_ioctx_create(handles->cluster, pool.c_str(), &handles->pool);
  if (result < 0) Refuse(pool_image, "no pool " + pool, result);
  result = rbd_open(handles->pool, name.c_str(), &handles->image, nullptr);
  if (result < 0) Refuse(pool_image, "no image " + name + " in pool " + pool, result);

  rbd_image_info_t info{};
  result = rbd_stat(handles->image, &info, sizeof info);
  if (result < 0) Refuse(pool_image, "its size unknown", result);
  std::string id = ImageId(handles->image);
  auto image = std::make_unique<RbdImage>(std::move(handles), info.size, pool_image, std::move(id),
                                          static_cast<std::uint32_t>(info.obj_size));
  image->ShareWithGateways();
  return image;
}

CephClient CephClientFromArgs(std::string_view args) {
  std::vector<std::string> words;
  std::istringstream stream{std::string(args)};
  for (std::string word; stream >> word;) words.push_back(word);
  CephClient client;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string option = words[i];
    std::string value;
    if (auto equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    } else if (i + 1 < words.size()) {
      value = words[i + 1];
    }
    if (value.empty()) continue;
    if (option == "--id" || option == "--user" || option == "-i") {
      client.name = "client." + value;
    } else if (option == "--name" || option == "-n") {
      client.name = value.find('.') == std::string::npos ? "client." + value : value;
    } else if (option == "--cluster") {
      client.cluster = value;
    }
  }
  return client;
}

}  // namespace vandelor::iscsi::scsi
