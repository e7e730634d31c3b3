// Where several targets on several hosts (gateways) serve one image, a Ceph image: the ports
// each serves it through, and which gateway writes it. Free of SCSI: the unit maps this onto
// its target port groups and their access states.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vandelor::iscsi::scsi {

// One iSCSI target port through which a gateway serves the image: a target's portal group. Its
// tag names the port among all the image's gateways (each gateway its own).
struct GatewayPort {
  std::uint16_t portal_group = 0;
  std::string target_name;
  std::string address;  // the address the target listens on, as configured
  std::uint16_t port = 3260;
  bool operator==(const GatewayPort&) const = default;
};

struct GatewayPortState {
  GatewayPort port;
  // The port's gateway is the one that writes the image now (it holds the image's lock).
  bool writer = false;
  // The port is this process's own.
  bool here = false;
};

class ImageGateways {
 public:
  virtual ~ImageGateways() = default;
  // Makes `ports` this gateway's entries in the image's shared list, in place of what it
  // announced before; a tag another gateway announced is taken over. Waits for the cluster.
  // Returns why it failed, or an empty text.
  virtual std::string Announce(const std::vector<GatewayPort>& ports) = 0;
  // Every gateway's ports as last heard, this one's included, ordered by tag. No waiting: the
  // list is kept current by watching the cluster. A gateway the cluster fenced off writes no
  // more and names no writer.
  virtual std::vector<GatewayPortState> Ports() const = 0;
  // Has `changed` run, on a thread of the image's, whenever Ports() may answer otherwise (the
  // writer moved, a gateway announced, this one was fenced). An empty function ends that: once
  // the call returns, the last one has run.
  virtual void WatchPorts(std::function<void()> changed) = 0;
  // The cluster fenced this gateway off: it writes no more until it starts again.
  virtual bool Fenced() const { return false; }
};

}  // namespace vandelor::iscsi::scsi
