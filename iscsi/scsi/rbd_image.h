// Ceph RBD images as disk images: a LUN whose path is rbd:POOL/IMAGE. I/O goes through librbd's
// asynchronous calls with librbd's own cache off, so a write the image reports done is in the
// cluster and every other client (a second target on another host) sees it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "iscsi/scsi/block_image.h"

namespace vandelor::iscsi::scsi {

// Opens POOL/IMAGE (the path without its rbd: prefix) as every Ceph command-line client would:
// the cluster's config from CEPH_CONF, else /etc/ceph/ceph.conf and the other usual places;
// options, and the client to be, from CEPH_ARGS (--id/--user NAME or --name/-n client.NAME;
// client.admin otherwise; librados reads CEPH_ARGS once a process, so it must not change while
// the target runs); the client's keyring where the config says. Throws
// std::runtime_error naming rbd:POOL/IMAGE and what failed. Errors of the I/O are librbd's
// errno values: ETIMEDOUT when an operation outlived rados_osd_op_timeout, ESHUTDOWN (Ceph's
// EBLOCKLISTED) when the cluster has fenced this client off, apart from EIO.
std::unique_ptr<BlockImage> OpenRbdImage(const std::string& pool_image);

// The cluster and client name a CEPH_ARGS value selects, as the Ceph tools read it.
struct CephClient {
  std::string cluster = "ceph";
  std::string name = "client.admin";
};
CephClient CephClientFromArgs(std::string_view args);

}  // namespace vandelor::iscsi::scsi
