// CHAP with real initiators over 127.0.0.1: libiscsi's tools and qemu's iscsi driver log in
// with the secret in config.xml, and not without it.
#include <gtest/gtest.h>

#include <string>

#include "target_process.h"

namespace vandelor::iscsi::testing {
namespace {

// Characters a libiscsi URL carries as they are (no '@', '%', '/', '?' or '&').
constexpr char kTargetSecret[] = "Target-Secret-4711";
constexpr char kInitiatorSecret[] = "Initiator-Secret-0815";
constexpr char kWrongSecret[] = "Guessed-Secret-1234";

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string ChapUrl(const TargetProcess& target, const std::string& secret,
                    const std::string& path = "/vandelor/0", const std::string& args = "") {
  return std::string("iscsi://") + kAllowedIqn + "%" + secret +
         "@127.0.0.1:" + std::to_string(target.port()) + path + args;
}

std::string Inq(const std::string& url) {
  return std::string("iscsi-inq -i ") + kAllowedIqn + " '" + url + "'";
}

// The console must never show a secret, whatever happened.
void ExpectNoSecretShown(const TargetProcess& target) {
  const std::string console = target.Console();
  for (const char* secret : {kTargetSecret, kInitiatorSecret, kWrongSecret}) {
    EXPECT_FALSE(Contains(console, secret)) << console;
  }
}

TEST(ChapLoginTest, LibiscsiToolsNeedTheTargetSecret) {
  // The most detailed console, every PDU header in and out, still shows no secret.
  TargetProcess target(
      ConfigValues{{"host target_pwd", kTargetSecret}, {"console debug_level", "3"}});
  ASSERT_TRUE(target.Start()) << target.Console();
  EXPECT_TRUE(target.ConsoleShows("CHAP is on, one-way")) << target.Console();

  auto r = RunCommand(Inq(ChapUrl(target, kTargetSecret)));
  EXPECT_EQ(r.status, 0) << r.output << target.Console();
  EXPECT_TRUE(Contains(r.output, "DIRECT_ACCESS")) << r.output;
  EXPECT_TRUE(target.ConsoleShows("CHAP MD5")) << target.Console();

  r = RunCommand(Inq(ChapUrl(target, kWrongSecret)));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Authentication failure")) << r.output;
  EXPECT_TRUE(target.ConsoleShows("wrong CHAP response")) << target.Console();

  // Without credentials libiscsi skips the security stage.
  r = RunCommand(Inq(target.Url()));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Authentication failure")) << r.output;
  EXPECT_TRUE(target.ConsoleShows("skipped authentication")) << target.Console();

  // Discovery too: the target is listed only after CHAP.
  const std::string portal = "iscsi://127.0.0.1:" + std::to_string(target.port());
  r = RunCommand(std::string("iscsi-ls -s -i ") + kAllowedIqn + " '" +
                 ChapUrl(target, kTargetSecret, "") + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Target:vandelor")) << r.output;
  EXPECT_TRUE(Contains(r.output, "Lun:0")) << r.output;
  r = RunCommand(std::string("iscsi-ls -i ") + kAllowedIqn + " " + portal);
  EXPECT_FALSE(Contains(r.output, "Target:vandelor")) << r.output;

  ExpectNoSecretShown(target);
}

TEST(ChapLoginTest, MutualChapWithLibiscsi) {
  TargetProcess target(
      ConfigValues{{"host target_pwd", kTargetSecret}, {"host initiator_pwd", kInitiatorSecret}});
  ASSERT_TRUE(target.Start()) << target.Console();
  EXPECT_TRUE(target.ConsoleShows("CHAP is on, mutual")) << target.Console();
  const std::string mutual =
      std::string("?target_user=vandelor&target_password=") + kInitiatorSecret;

  // libiscsi checks the target's CHAP_N and CHAP_R itself.
  auto r = RunCommand(Inq(ChapUrl(target, kTargetSecret, "/vandelor/0", mutual)));
  EXPECT_EQ(r.status, 0) << r.output << target.Console();
  EXPECT_TRUE(target.ConsoleShows("CHAP MD5 mutual")) << target.Console();

  // A target that knows another initiator secret is not believed.
  r = RunCommand(
      Inq(ChapUrl(target, kTargetSecret, "/vandelor/0",
                  std::string("?target_user=vandelor&target_password=") + kWrongSecret)));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Invalid CHAP_R")) << r.output;

  // One-way logins still work: mutual CHAP is the initiator's choice.
  r = RunCommand(Inq(ChapUrl(target, kTargetSecret)));
  EXPECT_EQ(r.status, 0) << r.output;

  // A wrong initiator response gets no answer to its challenge.
  r = RunCommand(Inq(ChapUrl(target, kWrongSecret, "/vandelor/0", mutual)));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Authentication failure")) << r.output;

  ExpectNoSecretShown(target);
}

TEST(ChapLoginTest, MutualChapWithoutAnInitiatorSecretIsRefused) {
  TargetProcess target(ConfigValues{{"host target_pwd", kTargetSecret}});
  ASSERT_TRUE(target.Start()) << target.Console();
  const auto r = RunCommand(
      Inq(ChapUrl(target, kTargetSecret, "/vandelor/0",
                  std::string("?target_user=vandelor&target_password=") + kInitiatorSecret)));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(target.ConsoleShows("initiator_pwd is not set")) << target.Console();
  ExpectNoSecretShown(target);
}

TEST(ChapLoginTest, QemuNeedsTheTargetSecret) {
  TargetProcess target(ConfigValues{{"host target_pwd", kTargetSecret}});
  ASSERT_TRUE(target.Start()) << target.Console();
  const auto qemu = [&](const std::string& secret) {
    // qemu takes the password from a secret object (a file= one keeps it off the command line).
    std::string cmd = "qemu-io";
    std::string options = target.QemuOptions();
    if (!secret.empty()) {
      cmd += " --object secret,id=chap0,data=" + secret;
      options += std::string(",user=") + kAllowedIqn + ",password-secret=chap0";
    }
    return RunCommand(cmd + " --image-opts '" + options +
                      "' -c 'write -P 0x6c 0 64k' -c 'read -P 0x6c 0 64k'");
  };
  auto r = qemu(kTargetSecret);
  EXPECT_EQ(r.status, 0) << r.output << target.Console();
  EXPECT_TRUE(Contains(r.output, "read 65536/65536")) << r.output;
  EXPECT_FALSE(Contains(r.output, "Pattern verification failed")) << r.output;

  for (const std::string secret : {kWrongSecret, ""}) {
    r = qemu(secret);
    EXPECT_FALSE(Contains(r.output, "read 65536/65536")) << r.output;
    EXPECT_TRUE(Contains(r.output, "Authentication failure")) << r.output;
  }
  ExpectNoSecretShown(target);
}

}  // namespace
}  // namespace vandelor::iscsi::testing
