// A real initiator (qemu's iscsi driver, which is libiscsi) answers the target's NOP-In pings
// while it sits idle, and so keeps its one session: the pings' form is one initiators accept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "iscsi/scsi/disk.h"
#include "iscsi/server.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/free_port.h"

namespace vandelor::iscsi {
namespace {

// The disk, counting the sessions that log in to it.
class CountingLun : public Lun {
 public:
  explicit CountingLun(std::unique_ptr<Lun> inner) : inner_(std::move(inner)) {}
  void Execute(ScsiTask& task) override { inner_->Execute(task); }
  void Reset(NexusId from) override { inner_->Reset(from); }
  void NexusLoggedIn(NexusId nexus, std::string_view initiator_port) override {
    ++logins;
    inner_->NexusLoggedIn(nexus, initiator_port);
  }
  void NexusLoggedOut(NexusId nexus) override { inner_->NexusLoggedOut(nexus); }
  std::atomic<int> logins{0};

 private:
  std::unique_ptr<Lun> inner_;
};

TEST(PingInteropTest, AnIdleQemuAnswersThePingsAndKeepsItsSession) {
  char dir[] = "/tmp/vandelor-ping.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = std::string(dir) + "/disk.img";
  { std::ofstream(image).close(); }
  std::filesystem::resize_file(image, 4u << 20);

  const std::uint16_t port = FreeLoopbackPort();
  auto lun = std::make_shared<CountingLun>(OpenDisk({0, image, 8192}));
  Console console(0);
  TargetRegistry registry;
  registry.Set(ServeOneLun("vandelor", {"127.0.0.1", port}, "iqn.2026-01.test:qemu", lun));
  Server server(registry, kDefaultWriteMemory, console);
  Timeouts timeouts;
  timeouts.ping_interval = std::chrono::milliseconds(300);
  timeouts.ping_deadline = std::chrono::milliseconds(600);
  server.SetTimeouts(timeouts);
  server.Listen(*registry.Current());
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  auto serving = std::async(std::launch::async, [&] { server.Run(stop[0]); });

  // Quiet for ten ping intervals between a write and a read.
  const std::string command =
      "timeout -k 10 60 qemu-io --image-opts 'driver=iscsi,transport=tcp,portal=127.0.0.1:" +
      std::to_string(port) +
      ",target=vandelor,lun=0,initiator-name=iqn.2026-01.test:qemu' -c 'write -P 0x3e 0 4k' "
      "-c 'sleep 3000' -c 'read -P 0x3e 0 4k' 2>&1";
  std::string output;
  FILE* pipe_in = popen(command.c_str(), "r");
  ASSERT_NE(pipe_in, nullptr);
  char buf[1024];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe_in)) > 0) output.append(buf, n);
  const int status = pclose(pipe_in);

  const char c = 1;
  EXPECT_EQ(write(stop[1], &c, 1), 1);
  vandelor::testing::GetWithin(serving, std::chrono::seconds(10), "the server's stop");
  close(stop[0]);
  close(stop[1]);
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137)
              ? "qemu-io did not end within 60 s\n"
              : "")
      << output;
  EXPECT_NE(output.find("read 4096/4096"), std::string::npos) << output;
  EXPECT_EQ(output.find("Pattern verification failed"), std::string::npos) << output;
  // A dropped session would have come back through libiscsi's reconnect as a second login.
  EXPECT_EQ(lun->logins, 1) << output;
}

}  // namespace
}  // namespace vandelor::iscsi
