// Persistent reservations of a Ceph image kept in a RADOS object beside it, which every target
// serving the image reads and changes: its state is the one state of the logical unit.
#pragma once

#include <rados/librados.h>

#include <memory>
#include <string>

#include "iscsi/scsi/reservation_store.h"

namespace vandelor::iscsi::scsi {

// The object vandelor.pr.IMAGE_ID in the image's pool. `pool` is the image's I/O context, kept
// open (with its cluster connection) by `keep` for as long as the store lives; `image` names the
// image (POOL/IMAGE) in messages. Throws std::runtime_error when it cannot be opened.
std::unique_ptr<ReservationStore> OpenRbdReservationStore(std::shared_ptr<void> keep,
                                                          rados_ioctx_t pool,
                                                          const std::string& image,
                                                          const std::string& image_id);

}  // namespace vandelor::iscsi::scsi
