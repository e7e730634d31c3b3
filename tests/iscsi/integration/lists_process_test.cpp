// Several hosts with their own names, secrets and LUNs, and config.xml read again on SIGHUP,
// with libiscsi's tools and qemu's iscsi driver over 127.0.0.1.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "target_process.h"
#include "tests/bounded_wait.h"

namespace vandelor::iscsi::testing {
namespace {

// The two initiator names, used both as host names in config.xml and as the -i initiator name that
// the tools log in with.
constexpr char kNodeA[] = "iqn.2026-01.test.vandelor:node-a";
constexpr char kNodeB[] = "iqn.2026-01.test.vandelor:node-b";
// These go into target_pwd and travel in the URL as name%secret; they differ, so each test can try
// one host's name with the other's secret.
constexpr char kSecretA[] = "Secret-Of-Node-A-1";
constexpr char kSecretB[] = "Secret-Of-Node-B-2";

// Plain substring search, so a marker such as "Lun:1" would also match inside "Lun:10"; the LUN
// ids here only run from 0 to 3.
bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The default of 8192 sectors matches the 4 MiB images made below (4u << 20 = 4194304 bytes, or
// 8192 × 512), and capacity is written from this field.
struct Lun {
  int id;
  std::string image;
  std::uint64_t sectors = 8192;
};
// The secret becomes target_pwd; ListsConfig always writes initiator_pwd empty, so only the
// initiator proves itself to the target.
struct Host {
  std::string name;
  std::string secret;
  std::vector<Lun> luns;
};

// config.xml with one target, "vandelor", on `port`; images are in `dir`.
std::string ListsConfig(int port, const std::string& dir, const std::vector<Host>& hosts) {
  // The console element keeps port 3260 whatever `port` is; only the target element takes the free
  // loopback port.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root app=\"vandelor\" time=\"t\">\n"
      "  <console ip=\"\" port=\"3260\" debug_level=\"1\"/>\n"
      "  <target name=\"vandelor\" ip=\"127.0.0.1\" port=\"" +
      std::to_string(port) + "\" portal=\"1\">\n";
  // Each Host becomes one host element, in the order given, and an empty list gives a target with
  // no host at all.
  for (const Host& h : hosts) {
    xml +=
        "    <host name=\"" + h.name + "\" target_pwd=\"" + h.secret + "\" initiator_pwd=\"\">\n";
    for (const Lun& l : h.luns) {
      // The path is `dir` + "/" + image, so two hosts naming the same image point at the same
      // file.
      xml += "      <lun id=\"" + std::to_string(l.id) + "\" type=\"0\" path=\"" + dir + "/" +
             l.image + "\" capacity=\"" + std::to_string(l.sectors) + "\"/>\n";
    }
    xml += "    </host>\n";
  }
  return xml + "  </target>\n</root>\n";
}

// An existing file keeps its content and is only resized, which is how one.img grows from 4 to 8
// MiB while a session is open.
void MakeImage(const std::string& path, std::uint64_t bytes) {
  std::filesystem::path p(path);
  if (!std::filesystem::exists(p)) std::ofstream(path).close();
  std::filesystem::resize_file(p, bytes);
}

std::string Ls(const TargetProcess& t, const std::string& iqn, const std::string& secret) {
  // The URL names no target, so the tool asks the portal for its targets; an empty secret leaves
  // only the name before the "@".
  const std::string who = secret.empty() ? iqn : iqn + "%" + secret;
  return "iscsi-ls -s -i " + std::string(iqn) + " 'iscsi://" + who +
         "@127.0.0.1:" + std::to_string(t.port()) + "'";
}

std::string LunUrl(const TargetProcess& t, const std::string& iqn, const std::string& secret,
                   int lun) {
  const std::string who = secret.empty() ? "" : iqn + "%" + secret + "@";
  return "'iscsi://" + who + "127.0.0.1:" + std::to_string(t.port()) + "/vandelor/" +
         std::to_string(lun) + "'";
}

// The device identification page of a LUN, as iscsi-inq shows it.
std::string Identity(const TargetProcess& t, const std::string& iqn, const std::string& secret,
                     int lun) {
  // The tool's whole output is returned, so two calls compare equal only when everything it
  // printed matches.
  return RunCommand("iscsi-inq -e 1 -c 128 -i " + iqn + " " + LunUrl(t, iqn, secret, lun)).output;
}

TEST(ListsProcessTest, EachHostLogsInWithItsOwnSecretAndSeesItsOwnLuns) {
  const int port = FreeLoopbackPort();
  TargetProcess target(ConfigValues{{"target port", std::to_string(port)}});
  for (const char* image : {"shared.img", "a.img", "b.img"}) {
    MakeImage(target.dir() + "/" + image, 4u << 20);
  }
  // shared.img is LUN 0 for A and LUN 2 for B, so the same file shows up under different LUN ids
  // for each host.
  target.WriteConfig(ListsConfig(port, target.dir(),
                                 {{kNodeA, kSecretA, {{0, "shared.img"}, {1, "a.img"}}},
                                  {kNodeB, kSecretB, {{0, "b.img"}, {2, "shared.img"}}}}));
  ASSERT_TRUE(target.Start()) << target.Console();

  struct Case {
    const char* iqn;
    const char* secret;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {kNodeA, kSecretA, {"Lun:0", "Lun:1"}, {"Lun:2"}},
      {kNodeB, kSecretB, {"Lun:0", "Lun:2"}, {"Lun:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iqn);
    auto r = RunCommand(Ls(target, c.iqn, c.secret));
    EXPECT_EQ(r.status, 0) << r.output << target.Console();
    EXPECT_TRUE(Contains(r.output, "Target:vandelor")) << r.output;
    for (const auto& lun : c.shown) EXPECT_TRUE(Contains(r.output, lun)) << r.output;
    for (const auto& lun : c.hidden) EXPECT_FALSE(Contains(r.output, lun)) << r.output;
    // The other host's secret does not let it in.
    const std::string other = c.secret == std::string(kSecretA) ? kSecretB : kSecretA;
    // The right name with the wrong secret must fail the login, so the secret is checked per host
    // and not against any configured one.
    r = RunCommand("iscsi-inq -i " + std::string(c.iqn) + " " + LunUrl(target, c.iqn, other, 0));
    EXPECT_NE(r.status, 0) << r.output;
  }
  // A LUN the host does not see is not there for it.
  auto r = RunCommand("iscsi-readcapacity16 -i " + std::string(kNodeA) + " " +
                      LunUrl(target, kNodeA, kSecretA, 2));
  // LUN 2 exists only in B's list, so asking for it as A must fail even though the target has a
  // LUN 2.
  EXPECT_NE(r.status, 0) << r.output;

  // The shared image is one logical unit: the same identity under A's LUN 0 and B's LUN 2,
  // another than A's own LUN 1.
  const std::string shared_a = Identity(target, kNodeA, kSecretA, 0);
  // Without this guard, two failed inquiries with identical error text would also pass the
  // equality below.
  EXPECT_TRUE(Contains(shared_a, "Unit Serial")) << shared_a;
  EXPECT_EQ(shared_a, Identity(target, kNodeB, kSecretB, 2));
  EXPECT_NE(shared_a, Identity(target, kNodeA, kSecretA, 1));
}

TEST(ListsProcessTest, TargetsOnOnePortShareItAndDiscoveryNamesOnlyAHostsOwn) {
  const int port = FreeLoopbackPort();
  TargetProcess target(ConfigValues{{"target port", std::to_string(port)}});
  MakeImage(target.dir() + "/one.img", 4u << 20);
  MakeImage(target.dir() + "/two.img", 4u << 20);
  // Builds one target element per call, each on the same port and portal group 1 with one host and
  // empty secrets, so no CHAP is involved.
  const auto one = [&](const std::string& name, const std::string& host, const std::string& image) {
    return "  <target name=\"" + name + "\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) +
           "\" portal=\"1\">\n    <host name=\"" + host +
           "\" target_pwd=\"\" initiator_pwd=\"\">\n      <lun id=\"0\" type=\"0\" path=\"" +
           target.dir() + "/" + image + "\" capacity=\"8192\"/>\n    </host>\n  </target>\n";
  };
  target.WriteConfig(
      "<root app=\"vandelor\" time=\"\">\n"
      "  <console ip=\"\" port=\"3260\" debug_level=\"1\"/>\n" +
      one("iqn.2026-01.test:first", kNodeA, "one.img") +
      one("iqn.2026-01.test:second", kNodeB, "two.img") + "</root>\n");
  ASSERT_TRUE(target.Start()) << target.Console();
  auto r = RunCommand(Ls(target, kNodeA, ""));
  EXPECT_TRUE(Contains(r.output, "Target:iqn.2026-01.test:first")) << r.output << target.Console();
  // "second" must appear nowhere in the output, not only on a Target: line.
  EXPECT_FALSE(Contains(r.output, "second")) << r.output;
  r = RunCommand(Ls(target, kNodeB, ""));
  EXPECT_TRUE(Contains(r.output, "Target:iqn.2026-01.test:second")) << r.output;
  EXPECT_FALSE(Contains(r.output, "first")) << r.output;
  // Node A may not log in to the second target.
  r = RunCommand("iscsi-inq -i " + std::string(kNodeA) +
                 " iscsi://127.0.0.1:" + std::to_string(port) + "/iqn.2026-01.test:second/0");
  EXPECT_NE(r.status, 0) << r.output;
  // The refusal is checked on the target's console as well, and it has to name the one host the
  // second target allows.
  EXPECT_TRUE(target.ConsoleShows("is not allowed (only " + std::string(kNodeB) + ")"))
      << target.Console();
}

TEST(ListsProcessTest, SighupTakesChangesWhileASessionGoesOn) {
  const int port = FreeLoopbackPort();
  TargetProcess target(ConfigValues{{"target port", std::to_string(port)}});
  const std::string dir = target.dir();
  MakeImage(dir + "/zero.img", 4u << 20);
  MakeImage(dir + "/one.img", 4u << 20);
  // A has no secret, so every URL for A below carries no credentials.
  Host a{kNodeA, "", {{0, "zero.img"}, {1, "one.img"}}};
  target.WriteConfig(ListsConfig(port, dir, {a}));
  ASSERT_TRUE(target.Start()) << target.Console();

  // A session of node A on LUN 0 that stays logged in through every reload below.
  const std::string qemu =
      "qemu-io --image-opts 'driver=iscsi,transport=tcp,portal=127.0.0.1:" + std::to_string(port) +
      ",target=vandelor,lun=0,initiator-name=" + kNodeA +
      "' -c 'write -P 0x5c 0 4k' -c 'sleep 6000' -c 'read -P 0x5c 0 4k'";
  // The lambda captures `qemu` by reference and runs until the future is taken below. If an ASSERT
  // returns early, the future's destructor still blocks until qemu-io ends. The read checks the
  // pattern written before the sleep, so it passes only if the session outlives every reload in
  // between.
  auto session = std::async(std::launch::async, [&] { return RunCommand(qemu, 60); });
  // Reloads wait until the login line appears, so they really happen while A is logged in.
  ASSERT_TRUE(target.ConsoleShows("login: initiator " + std::string(kNodeA), 10))
      << target.Console();

  // The file has to be written before SIGHUP so the reload reads the new text; the expected
  // console line confirms the change was applied.
  const auto reload = [&](const std::vector<Host>& hosts, const std::string& says) {
    target.WriteConfig(ListsConfig(port, dir, hosts));
    target.Signal(SIGHUP);
    EXPECT_TRUE(target.ConsoleShows(says, 10)) << target.Console();
  };

  // A capacity grown: the image first, then config.xml.
  MakeImage(dir + "/one.img", 8u << 20);
  // 8 MiB is 16384 sectors of 512 bytes; the image is grown first, so the new capacity never
  // exceeds the file.
  a.luns[1].sectors = 16384;
  reload({a}, "image " + dir + "/one.img grown to 16384 sectors");
  auto r = RunCommand("iscsi-readcapacity16 -i " + std::string(kNodeA) + " " +
                      LunUrl(target, kNodeA, "", 1));
  // READ CAPACITY reports the last block address, 16384 − 1 = 16383.
  EXPECT_TRUE(Contains(r.output, "RETURNED LOGICAL BLOCK ADDRESS:16383")) << r.output;

  // A host added logs in at once.
  const Host b{kNodeB, kSecretB, {{3, "one.img", 16384}}};
  reload({a, b}, "host " + std::string(kNodeB) + " of target vandelor added");
  r = RunCommand(Ls(target, kNodeB, kSecretB));
  EXPECT_TRUE(Contains(r.output, "Lun:3")) << r.output << target.Console();

  // A file that does not load leaves everything as it runs.
  target.WriteConfig("<root><target");
  target.Signal(SIGHUP);
  EXPECT_TRUE(target.ConsoleShows("config.xml not taken, the running configuration stays", 10))
      << target.Console();
  // B, added by the reload before, must still be served after the bad file.
  r = RunCommand(Ls(target, kNodeB, kSecretB));
  EXPECT_TRUE(Contains(r.output, "Lun:3")) << r.output;

  // A LUN taken from a host is gone from its list.
  a.luns.pop_back();
  reload({a, b}, "host " + std::string(kNodeA) + " of target vandelor now sees LUN 0");
  r = RunCommand(Ls(target, kNodeA, ""));
  EXPECT_TRUE(Contains(r.output, "Lun:0")) << r.output;
  EXPECT_FALSE(Contains(r.output, "Lun:1")) << r.output;

  // Waits at most 90 s, more than the 60 passed to RunCommand for qemu-io itself.
  const CommandResult kept =
      vandelor::testing::GetWithin(session, std::chrono::seconds(90), "the qemu-io session");
  EXPECT_EQ(kept.status, 0) << kept.output << target.Console();
  EXPECT_TRUE(Contains(kept.output, "read 4096/4096")) << kept.output;
  EXPECT_TRUE(target.Running());
}

}  // namespace
}  // namespace vandelor::iscsi::testing
