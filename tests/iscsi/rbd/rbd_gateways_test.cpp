// Several gateways of one Ceph image, against the one-node cluster of ceph_cluster.h: each
// OpenRbdImage is a client of its own, as a gateway on another host would be; a gateway that
// must die is this program run again as a child.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/scsi/image_gateways.h"
#include "iscsi/scsi/rbd_image.h"
#include "tests/iscsi/rbd/ceph_cluster.h"
#include "tests/iscsi/rbd/completions.h"

extern char** environ;

namespace vandelor::iscsi::scsi {
namespace testing {

constexpr char kChildVariable[] = "VANDELOR_RBD_GATEWAY_CHILD";

// The child's part, "hold POOL/IMAGE": open the image, write, say "ready", and wait to be
// killed; "write POOL/IMAGE": open it, write a block at 1 MiB and say how that went.
int GatewayChildMain(const std::string& what) {
  const auto space = what.find(' ');
  const std::string mode = what.substr(0, space);
  auto image = OpenRbdImage(what.substr(space + 1));
  const int written = image->WriteAt(std::vector<std::uint8_t>(512, 0x77), 1024 * 1024);
  if (mode == "hold") {
    std::printf("ready %d\n", written);
    std::fflush(stdout);
    for (;;) pause();
  }
  std::printf("wrote %d\n", written);
  return written == 0 ? 0 : 1;
}

}  // namespace testing

namespace {

using testing::CephCluster;
using testing::Shell;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A gateway in a process of its own: this program again, told what to do by its environment.
class ChildGateway {
 public:
  ChildGateway(const std::string& what, const std::string& ceph_args = "") {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!ceph_args.empty() && std::strncmp(*variable, "CEPH_ARGS=", 10) == 0) continue;
      variables.emplace_back(*variable);
    }
    variables.push_back(std::string(testing::kChildVariable) + "=" + what);
    if (!ceph_args.empty()) variables.push_back("CEPH_ARGS=" + ceph_args);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Between fork and exec only what is safe in a child of a threaded process.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execve(self, argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ChildGateway() {
    Kill();
    if (out_ != nullptr) std::fclose(out_);
  }
  // What the child said, up to its end.
  std::string Line() {
    char line[256];
    return out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr ? line : "";
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Polls `holds` for up to 20 s: the others hear of a change through the cluster, soon after.
bool Eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Ports as one line each, "TAG TARGET ADDRESS:PORT[ writer][ here]", for readable failures.
std::vector<std::string> Described(const ImageGateways& gateways) {
  std::vector<std::string> lines;
  for (const auto& state : gateways.Ports()) {
    lines.push_back(std::to_string(state.port.portal_group) + " " + state.port.target_name + " " +
                    state.port.address + ":" + std::to_string(state.port.port) +
                    (state.writer ? " writer" : "") + (state.here ? " here" : ""));
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "; ";
  return text;
}

int DurableWrite(BlockImage& image, const std::vector<std::uint8_t>& block, std::uint64_t at) {
  testing::Completions written;
  image.WriteAsync(block, at, true, written);
  const auto errors = written.Await(1);
  return errors.empty() ? -1 : errors.front();
}

// The one watcher of the image's header: the client that has it open.
std::string OnlyWatcher(const std::string& pool_image) {
  const auto status = Shell("rbd status --format json " + pool_image).output;
  auto at = status.find("\"address\":\"");
  if (at == std::string::npos || status.find("\"address\":\"", at + 1) != std::string::npos)
    return "";
  at += 11;
  return status.substr(at, status.find('"', at) - at);
}

bool Blocklisted(const std::string& address) {
  return Shell("ceph osd blocklist ls").output.find(address) != std::string::npos;
}

class RbdGatewaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CephCluster::start_error.empty())
      FAIL() << "the Ceph test cluster did not start:\n" << CephCluster::start_error;
    pool_image_ =
        std::string("rbd/gw-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(Shell("rbd create --size 64M --object-size 1M " + pool_image_).status, 0);
  }
  void TearDown() override {
    if (!CephCluster::start_error.empty()) return;
    a_.reset();
    b_.reset();
    Shell("rbd rm --no-progress " + pool_image_);
  }

  // Two gateways, a (opened first: the writer) and b, each with its port announced and both
  // seeing both.
  void OpenBoth() {
    a_ = OpenRbdImage(pool_image_);
    b_ = OpenRbdImage(pool_image_);
    ASSERT_NE(a_->Gateways(), nullptr);
    ASSERT_NE(b_->Gateways(), nullptr);
    ASSERT_EQ(a_->Gateways()->Announce({{1, "iqn.a", "127.0.0.1", 3261}}), "");
    ASSERT_EQ(b_->Gateways()->Announce({{2, "iqn.b", "127.0.0.2", 3262}}), "");
    ASSERT_TRUE(Eventually([&] { return a_->Gateways()->Ports().size() == 2; }));
    ASSERT_TRUE(Eventually([&] { return b_->Gateways()->Ports().size() == 2; }));
  }
  // Whether both gateways see `writer` (a port's tag) as the one writer.
  bool BothSeeWriter(std::uint16_t writer) {
    for (auto* image : {a_.get(), b_.get()}) {
      for (const auto& state : image->Gateways()->Ports())
        if (state.writer != (state.port.portal_group == writer)) return false;
    }
    return true;
  }

  std::string pool_image_;
  std::unique_ptr<BlockImage> a_;
  std::unique_ptr<BlockImage> b_;
  const std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(4096, 0x5A);
};

TEST_F(RbdGatewaysTest, TheFirstOpenWritesAndEveryGatewaySeesEveryPort) {
  OpenBoth();
  const std::vector<std::string> seen_by_a{"1 iqn.a 127.0.0.1:3261 writer here",
                                           "2 iqn.b 127.0.0.2:3262"};
  const std::vector<std::string> seen_by_b{"1 iqn.a 127.0.0.1:3261 writer",
                                           "2 iqn.b 127.0.0.2:3262 here"};
  EXPECT_TRUE(Eventually([&] { return Described(*a_->Gateways()) == seen_by_a; }))
      << Joined(Described(*a_->Gateways()));
  EXPECT_TRUE(Eventually([&] { return Described(*b_->Gateways()) == seen_by_b; }))
      << Joined(Described(*b_->Gateways()));

  // A port no longer served leaves the list in place of the new one, at every gateway.
  std::atomic<int> heard{0};
  b_->Gateways()->WatchPorts([&] { ++heard; });
  ASSERT_EQ(a_->Gateways()->Announce({{3, "iqn.a2", "127.0.0.1", 3263}}), "");
  const std::vector<std::string> now_seen_by_b{"2 iqn.b 127.0.0.2:3262 here",
                                               "3 iqn.a2 127.0.0.1:3263 writer"};
  EXPECT_TRUE(Eventually([&] { return Described(*b_->Gateways()) == now_seen_by_b; }))
      << Joined(Described(*b_->Gateways()));
  EXPECT_GT(heard.load(), 0);
  b_->Gateways()->WatchPorts({});
}

TEST_F(RbdGatewaysTest, AWriteAtAnotherGatewayWhileTheWriterIsBusyIsToBeRetried) {
  OpenBoth();
  struct Case {
    const char* what;
    std::function<int(BlockImage&)> write;
  };
  const std::vector<Case> cases{
      {"write", [&](BlockImage& image) { return image.WriteAt(block_, kMiB); }},
      {"durable write", [&](BlockImage& image) { return DurableWrite(image, block_, kMiB); }},
      {"deallocation", [&](BlockImage& image) { return image.Deallocate(0, kMiB); }},
  };
  for (const auto& c : cases) {
    // The writer's initiators are with it: it has I/O within the last second.
    ASSERT_EQ(a_->WriteAt(block_, 0), 0);
    EXPECT_EQ(c.write(*b_), EAGAIN) << c.what;
  }
  // Reads and flushes need no lock.
  std::vector<std::uint8_t> read(block_.size());
  EXPECT_EQ(b_->ReadAt(read, 0), 0);
  EXPECT_EQ(read, block_);
  EXPECT_EQ(b_->Sync(), 0);
  // The lock stayed.
  EXPECT_TRUE(BothSeeWriter(1)) << Joined(Described(*b_->Gateways()));
  EXPECT_EQ(a_->WriteAt(block_, 2 * kMiB), 0);
}

TEST_F(RbdGatewaysTest, AQuietWriterHandsTheLockToTheGatewayWrittenTo) {
  OpenBoth();
  std::atomic<int> heard_a{0};
  std::atomic<int> heard_b{0};
  a_->Gateways()->WatchPorts([&] { ++heard_a; });
  b_->Gateways()->WatchPorts([&] { ++heard_b; });
  ASSERT_EQ(a_->WriteAt(block_, 0), 0);
  // The writer's initiators have left it.
  std::this_thread::sleep_for(2500ms);

  // Many writes wait for one decision; all of them then go through.
  constexpr std::size_t kWrites = 8;
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::size_t i = 0; i < kWrites; ++i)
    blocks.emplace_back(4096, static_cast<std::uint8_t>(i + 1));
  testing::Completions written;
  for (std::size_t i = 0; i < kWrites; ++i)
    b_->WriteAsync(blocks[i], i * kMiB, i % 2 == 0, written);
  EXPECT_EQ(written.Await(kWrites), std::vector<int>(kWrites, 0));
  std::vector<std::uint8_t> read(4096);
  ASSERT_EQ(a_->ReadAt(read, (kWrites - 1) * kMiB), 0);
  EXPECT_EQ(read, blocks.back());

  EXPECT_TRUE(Eventually([&] { return BothSeeWriter(2); }))
      << Joined(Described(*a_->Gateways())) << " / " << Joined(Described(*b_->Gateways()));
  EXPECT_GT(heard_a.load(), 0);
  EXPECT_GT(heard_b.load(), 0);
  // Now b's initiators are the busy ones: the lock does not bounce back.
  EXPECT_EQ(a_->WriteAt(block_, 0), EAGAIN);
  EXPECT_TRUE(BothSeeWriter(2));
  a_->Gateways()->WatchPorts({});
  b_->Gateways()->WatchPorts({});
}

// Without the exclusive-lock feature nothing tells one gateway from another: every path is as
// good, so every port is a writer's and writes pass at each at once.
TEST_F(RbdGatewaysTest, WithoutTheLockFeatureEveryGatewayWrites) {
  ASSERT_EQ(Shell("rbd rm --no-progress " + pool_image_).status, 0);
  ASSERT_EQ(Shell("rbd create --size 64M --image-feature layering " + pool_image_).status, 0);
  OpenBoth();
  EXPECT_EQ(Described(*b_->Gateways()),
            (std::vector<std::string>{"1 iqn.a 127.0.0.1:3261 writer",
                                      "2 iqn.b 127.0.0.2:3262 writer here"}));
  EXPECT_EQ(a_->WriteAt(block_, 0), 0);
  EXPECT_EQ(b_->WriteAt(block_, kMiB), 0);
  EXPECT_EQ(a_->WriteAt(block_, 2 * kMiB), 0);
}

TEST_F(RbdGatewaysTest, AWriterThatDiedIsFencedOffAndReplacedAtTheNextWrite) {
  ChildGateway holder("hold " + pool_image_);
  ASSERT_EQ(holder.Line(), "ready 0\n");
  const std::string address = OnlyWatcher(pool_image_);
  ASSERT_FALSE(address.empty());
  b_ = OpenRbdImage(pool_image_);
  holder.Kill();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(b_->WriteAt(block_, 0), 0);
  // librbd on its own would wait half a minute for the dead client's watch to lapse.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(Blocklisted(address)) << address;
  EXPECT_EQ(b_->WriteAt(block_, kMiB), 0);
  Shell("ceph osd blocklist rm " + address);
}

TEST_F(RbdGatewaysTest, AFencedWriterNamesNoWriterFailsItsWritesAndIsReplaced) {
  a_ = OpenRbdImage(pool_image_);
  const std::string address = OnlyWatcher(pool_image_);
  ASSERT_FALSE(address.empty());
  b_ = OpenRbdImage(pool_image_);
  ASSERT_EQ(a_->Gateways()->Announce({{1, "iqn.a", "127.0.0.1", 3261}}), "");
  ASSERT_EQ(b_->Gateways()->Announce({{2, "iqn.b", "127.0.0.2", 3262}}), "");
  ASSERT_TRUE(Eventually([&] { return a_->Gateways()->Ports().size() == 2; }));
  std::atomic<int> heard{0};
  a_->Gateways()->WatchPorts([&] { ++heard; });

  ASSERT_EQ(Shell("ceph osd blocklist add " + address).status, 0);
  // The OSD learns of the fence from its next map: a write may still pass until then.
  int error = 0;
  for (int attempt = 0; attempt < 100 && error == 0; ++attempt) {
    error = a_->WriteAt(block_, 0);
    if (error == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(error, ESHUTDOWN);
  EXPECT_EQ(a_->WriteAt(block_, 0), ESHUTDOWN);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& state : a_->Gateways()->Ports())
      if (state.writer) return false;
    return true;
  })) << Joined(Described(*a_->Gateways()));
  EXPECT_GT(heard.load(), 0);
  a_->Gateways()->WatchPorts({});

  // The fenced writer answers no one: the other takes over.
  EXPECT_EQ(b_->WriteAt(block_, 0), 0);
  EXPECT_TRUE(Eventually([&] {
    return Described(*b_->Gateways()) ==
           std::vector<std::string>{"1 iqn.a 127.0.0.1:3261", "2 iqn.b 127.0.0.2:3262 writer here"};
  })) << Joined(Described(*b_->Gateways()));
  Shell("ceph osd blocklist rm " + address);
}

// The caps README.md gives a gateway's client are enough to break a dead writer's lock (which
// blocklists it).
TEST_F(RbdGatewaysTest, TheCapsTheReadmeGivesAreEnoughToTakeOver) {
  const std::string conf_dir = std::filesystem::path(std::getenv("CEPH_CONF")).parent_path();
  const auto created = Shell(
      "ceph auth get-or-create client.gateway mon 'profile rbd' osd 'profile rbd pool=rbd' -o " +
      conf_dir + "/client.gateway.keyring");
  ASSERT_EQ(created.status, 0) << created.output;
  ChildGateway holder("hold " + pool_image_);
  ASSERT_EQ(holder.Line(), "ready 0\n");
  const std::string address = OnlyWatcher(pool_image_);
  ASSERT_FALSE(address.empty());
  holder.Kill();

  ChildGateway writer("write " + pool_image_, "--id gateway");
  EXPECT_EQ(writer.Line(), "wrote 0\n");
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_TRUE(Blocklisted(address)) << address;
  Shell("ceph osd blocklist rm " + address);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi
