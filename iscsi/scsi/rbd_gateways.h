// The gateways of one Ceph image: which of them writes it, and the ports each serves it through.
// The writer is the holder of the image's exclusive lock, held in librbd's managed mode so that
// it never moves on its own: another gateway's write is refused (EROFS), and that gateway then
// asks the writer to let go (it does when its own initiators have left it), or, when the writer
// does not answer, breaks the lock and fences the writer off. The ports live in the omap of a
// RADOS object beside the image that every gateway watches.
#pragma once

#include <rados/librados.h>
#include <rbd/librbd.h>

#include <functional>
#include <memory>
#include <string>

#include "iscsi/scsi/image_gateways.h"

namespace vandelor::iscsi::scsi {

class RbdGateways : public ImageGateways {
 public:
  // What becomes of a write librbd refused for want of the lock: 0 to submit it again (this
  // gateway writes now), else the errno value to fail it with.
  using Resume = std::function<void(int error)>;

  // Called from librbd's completion: decides on the gateways' own thread, once for every write
  // waiting meanwhile, and has `resume` run there.
  virtual void AwaitLock(Resume resume) = 0;
  // The image's I/O was submitted now: the writer's initiators are still with it.
  virtual void NoteIo() = 0;
  // The cluster fenced this client off (ESHUTDOWN): it writes no more.
  virtual void NoteFenced() = 0;
};

// The gateways of the image open as `image` in `pool` (POOL/IMAGE `pool_image`, id `image_id`),
// whose handles `keep` keeps open as long as the result lives. Takes the lock at once when no
// one holds it; when its holder does not answer, breaks it. Throws std::runtime_error when the
// shared list cannot be opened.
std::unique_ptr<RbdGateways> OpenRbdGateways(std::shared_ptr<void> keep, rados_ioctx_t pool,
                                             rbd_image_t image, const std::string& pool_image,
                                             const std::string& image_id);

}  // namespace vandelor::iscsi::scsi
