/*
 * Checks how the WireGuard service looks after its key pair and its wg0 tunnel, using key and
 * config files in a temporary directory and a fake runner in place of the ip and wg tools. Start
 * settles the keys first and then brings up the assignment stored in the config, if there is one.
 * AssignIP validates a new assignment, saves it and brings the tunnel up with it. Since the tests
 * compare recorded command lines, often as a full list, both the wording and the order of the
 * commands are part of what is fixed here.
 */
#include "remote/wireguard.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A real pair, so nothing here depends on a key's shape being loosely checked.
constexpr const char* kPriv = "iPfrHHtxgApGh4s93NCD1BgE9ZW0FZrfTZW/evvIAEQ=";
constexpr const char* kPub = "30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFemPqDg=";
// The peer's key in the valid assignments. It differs from kPub, so swapping the two would show in
// the wg set line.
constexpr const char* kServerKey = "eM9nrNl3TuTd7iBPs17Dm6ebapu4Bp89/mRcIRfuYmM=";

// Returns the contents with their final newline, or an empty string when the file cannot be
// opened, so a missing key file fails a comparison with its expected text.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// for a regular file becomes 0600. If stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A test begins with no key files and an empty remoteAccess section; writeKeys and storeAssignment
// add what it needs. Every service() call makes a new service on the current config, much like a
// restart of the daemon.
class WireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.on("wg genkey", std::string(kPriv) + "\n");
    // wg pubkey only answers for the key it is given on standard input.
    runner.onAny([](const test::FakeRunner::Call& c) -> std::optional<Result<std::string>> {
      // The line must match without arguments and the input must hold the key plus its newline, so
      // passing the key on the command line would not get an answer.
      if (c.line() == "wg pubkey") {
        if (c.input == std::string(kPriv) + "\n") return std::string(kPub) + "\n";
        return fail("wg [pubkey]: exit status 1 (stderr: wg: Key is not the correct length or format)");
      }
      // Leaves every other command to the remaining scripted answers.
      return std::nullopt;
    });
    loadConfig(R"({"remoteAccess": {}})");
  }

  // Replaces and frees the previous Config. A service made earlier still refers to the old one, so
  // make a new service after calling this.
  void loadConfig(const std::string& text) {
    cfg = std::move(Config::loadFile(dir.write("zovadido.json", text)).value());
  }
  void storeAssignment() {
    loadConfig(std::string(R"({"remoteAccess": {"enabled": true, "serverEndpoint": "vpn.example.net:51820", )") +
               R"("serverPublicKey": ")" + kServerKey + R"(", "assignedIp": "10.8.0.7"}})");
  }
  WireGuardService service() { return WireGuardService(*cfg, runner, keyDir); }
  void writeKeys() {
    std::filesystem::create_directories(keyDir);
    dir.write("wireguard/private.key", std::string(kPriv) + "\n");
    dir.write("wireguard/public.key", std::string(kPub) + "\n");
  }
  // Nothing the daemon logged or ran carries the private key.
  void expectKeyNeverShown() {
    // Only log lines and command lines are searched. The key does appear in the recorded standard
    // input of wg pubkey, which is the intended way to pass it.
    for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr(kPriv)));
    for (const auto& c : runner.calls()) EXPECT_THAT(c.line(), Not(HasSubstr(kPriv)));
  }

  test::TempDir dir;
  test::LogCapture logs;
  test::FakeRunner runner;
  // Initialised from dir, and used in turn by bringUpLines, so these members must stay in this
  // order.
  std::string keyDir = dir.file("wireguard");
  std::unique_ptr<Config> cfg;

  const std::vector<std::string> bringUpLines = {
      "ip link delete wg0",
      "ip link add wg0 type wireguard",
      "ip addr add 10.8.0.7/24 dev wg0",
      "wg set wg0 private-key " + keyDir + "/private.key peer " + kServerKey +
          " endpoint vpn.example.net:51820 allowed-ips 10.8.0.0/24 persistent-keepalive 25",
      "ip link set wg0 up"};
};

TEST_F(WireGuardTest, FreshStartMakesAKeyPairAndWaits) {
  auto wg = service();
  ASSERT_TRUE(wg.Start().has_value());

  // The exact list also shows that no ip command runs while there is no assignment.
  EXPECT_THAT(runner.lines(), ElementsAre("wg genkey", "wg pubkey"));
  EXPECT_EQ(slurp(keyDir + "/private.key"), std::string(kPriv) + "\n");
  EXPECT_EQ(slurp(keyDir + "/public.key"), std::string(kPub) + "\n");
  EXPECT_EQ(modeOf(keyDir), 0700);
  EXPECT_EQ(modeOf(keyDir + "/private.key"), 0600);
  EXPECT_EQ(modeOf(keyDir + "/public.key"), 0644);
  EXPECT_EQ(wg.PublicKey(), kPub);
  EXPECT_FALSE(wg.IsRunning());
  EXPECT_TRUE(logs.has("INFO", "wireguard: generated new keypair"));
  EXPECT_TRUE(logs.has("INFO", "wireguard: waiting for cloud IP assignment (key ready for heartbeat)"));
  // No stray files: the key went to wg on standard input, not through a file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyDir), {}), 2);
  expectKeyNeverShown();
}

TEST_F(WireGuardTest, ExistingKeysAreKeptAndTheirDirectoryTightened) {
  writeKeys();
  ::chmod(keyDir.c_str(), 0755);
  ::chmod((keyDir + "/private.key").c_str(), 0644);
  auto wg = service();
  ASSERT_TRUE(wg.Start().has_value());

  // With both files present nothing is generated or derived; the public key comes from its file.
  // The modes were loosened above so that the tightening can be seen.
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_EQ(wg.PublicKey(), kPub);
  EXPECT_EQ(modeOf(keyDir), 0700);
  EXPECT_EQ(modeOf(keyDir + "/private.key"), 0600);
  EXPECT_TRUE(logs.has("INFO", "wireguard: public key loaded"));
}

TEST_F(WireGuardTest, LostPublicKeyIsDerivedFromThePrivateOne) {
  writeKeys();
  std::filesystem::remove(keyDir + "/public.key");
  auto wg = service();
  ASSERT_TRUE(wg.Start().has_value());

  // No wg genkey may run here: a new private key would replace the identity that the server
  // already knows.
  EXPECT_THAT(runner.lines(), ElementsAre("wg pubkey"));
  EXPECT_EQ(slurp(keyDir + "/private.key"), std::string(kPriv) + "\n");
  EXPECT_EQ(slurp(keyDir + "/public.key"), std::string(kPub) + "\n");
  EXPECT_EQ(wg.PublicKey(), kPub);
  expectKeyNeverShown();
}

TEST_F(WireGuardTest, KeyGenerationFailuresLeaveNoHalfPair) {
  struct Case {
    const char* name;
    std::function<void(test::FakeRunner&)> script;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"genkey fails", [](auto& r) { r.failExit("wg genkey", 1, "wg: cannot open /dev/urandom"); },
            "wireguard: keygen failed: wg genkey: wg [genkey]: exit status 1 (stderr: wg: cannot open /dev/urandom)"},
           {"genkey prints no key", [](auto& r) { r.on("wg genkey", "usage: wg\n"); },
            "wireguard: keygen failed: wg genkey: output is not a key"},
           {"pubkey fails",
            [](auto& r) {
              // This runner is a new one without the answers scripted in SetUp, so genkey has to
              // be scripted again for the run to reach wg pubkey.
              r.on("wg genkey", std::string(kPriv) + "\n");
              r.failExit("wg pubkey", 1, "wg: Key is not the correct length or format");
            },
            "wireguard: keygen failed: wg pubkey: wg [pubkey]: exit status 1 (stderr: wg: Key is not the correct "
            "length or format)"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, so files from one cannot change what the next one finds.
    test::TempDir d;
    test::FakeRunner r;
    c.script(r);
    WireGuardService wg(*cfg, r, d.file("wireguard"));
    auto started = wg.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), c.error);
    // In the last case a valid private key had already been generated, and it still must not stay
    // on disk without its public half.
    EXPECT_FALSE(std::filesystem::exists(d.file("wireguard/private.key")));
    EXPECT_FALSE(std::filesystem::exists(d.file("wireguard/public.key")));
    EXPECT_EQ(wg.PublicKey(), "");
  }
}

TEST_F(WireGuardTest, StartBringsUpAStoredAssignment) {
  writeKeys();
  storeAssignment();
  auto wg = service();
  ASSERT_TRUE(wg.Start().has_value());

  EXPECT_EQ(runner.lines(), bringUpLines);
  EXPECT_TRUE(wg.IsRunning());
  EXPECT_TRUE(logs.has("INFO", "wireguard: tunnel active"));
  expectKeyNeverShown();

  runner.clearCalls();
  wg.Stop();
  // The recorded calls were cleared after Start, so these two lines are all that Stop runs.
  EXPECT_THAT(runner.lines(), ElementsAre("ip link set wg0 down", "ip link delete wg0"));
  EXPECT_FALSE(wg.IsRunning());
  EXPECT_TRUE(logs.has("INFO", "wireguard: tunnel stopped"));
  // Keys stay; stopping again does nothing.
  EXPECT_TRUE(std::filesystem::exists(keyDir + "/private.key"));
  runner.clearCalls();
  wg.Stop();
  EXPECT_THAT(runner.lines(), IsEmpty());
}

// Fails each bring-up command after the first in turn. When creating wg0 fails there is nothing to
// remove; after any later failure the half-configured interface has to go.
TEST_F(WireGuardTest, AFailedBringUpLeavesNoInterfaceAndTheTunnelDown) {
  struct Case {
    std::string failing;
    const char* error;
    bool removesInterface;
  };
  for (const auto& c : std::vector<Case>{
           {bringUpLines[1], "wireguard: bring up failed: create interface: ip [link add wg0 type wireguard]: exit status 2", false},
           {bringUpLines[2], "wireguard: bring up failed: assign ip: ip [addr add 10.8.0.7/24 dev wg0]: exit status 2", true},
           {bringUpLines[3], "wireguard: bring up failed: wg set: wg [set wg0 private-key", true},
           {bringUpLines[4], "wireguard: bring up failed: link up: ip [link set wg0 up]: exit status 2", true},
       }) {
    SCOPED_TRACE(c.failing);
    writeKeys();
    storeAssignment();
    test::FakeRunner r;
    r.failExit(c.failing, 2);
    WireGuardService wg(*cfg, r, keyDir);
    auto started = wg.Start();
    ASSERT_FALSE(started.has_value());
    // Only the start is compared, since the wg set message goes on with the path of the temporary
    // directory.
    EXPECT_THAT(started.error().message(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(wg.IsRunning());
    auto lines = r.lines();
    // Bring-up itself opens with the same delete line, so the last line is what counts. A failed
    // add records delete, add and gives false; a failed addr add records delete, add, addr add,
    // delete and gives true.
    EXPECT_EQ(lines.back() == "ip link delete wg0" && lines.size() > 1, c.removesInterface);
  }
}

TEST_F(WireGuardTest, StoredAssignmentThatIsNotValidIsNotRun) {
  writeKeys();
  loadConfig(R"({"remoteAccess": {"serverEndpoint": "vpn:51820; reboot", "serverPublicKey": "x", "assignedIp": "10.8.0.7"}})");
  auto wg = service();
  auto started = wg.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "wireguard: bring up failed: invalid server endpoint \"vpn:51820; reboot\"");
  // Not even the opening delete of wg0 has run, so validation comes before the first command.
  EXPECT_THAT(runner.lines(), IsEmpty());

  // Saved before addresses were checked, or the LAN has since moved onto the tunnel's network.
  for (const char* address : {"8.8.8.9/8", "10.8.0.7"}) {
    loadConfig(std::string(R"({"remoteAccess": {"serverEndpoint": "vpn:51820", "serverPublicKey": ")") + kServerKey +
               R"(", "assignedIp": ")" + address + R"("}})");
    auto wg = service();
    wg.SetNetworksInUse([] {
      return std::vector<traffic::LocalNetwork>{{"LAN", net::Ipv4Range::parseCidr("10.8.0.1/16").value()}};
    });
    auto r = wg.Start();
    ASSERT_FALSE(r.has_value()) << address;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(std::string("wireguard: bring up failed: invalid tunnel address \"") + address));
    EXPECT_THAT(runner.lines(), IsEmpty());
  }
}

TEST_F(WireGuardTest, AssignIPSavesAndBringsUp) {
  writeKeys();
  storeAssignment();
  auto wg = service();
  // An empty endpoint and key keep the stored ones.
  ASSERT_TRUE(wg.AssignIP("10.8.0.9", "", "").has_value());

  // Read back from disk, because the config in memory would look right even if nothing had been
  // saved.
  auto saved = Config::loadFile(cfg->path()).value();
  EXPECT_EQ(saved->RemoteAccess, (RemoteAccessConfig{true, "vpn.example.net:51820", kServerKey, "10.8.0.9"}));
  EXPECT_EQ(runner.lines()[2], "ip addr add 10.8.0.9/24 dev wg0");
  EXPECT_EQ(runner.lines()[3], bringUpLines[3]);
  EXPECT_TRUE(wg.IsRunning());
  // Start was never called, so AssignIP has loaded the key itself.
  EXPECT_EQ(wg.PublicKey(), kPub);
  EXPECT_TRUE(logs.has("INFO", "wireguard: IP assigned by cloud"));
  EXPECT_TRUE(logs.has("INFO", "wireguard: tunnel active after cloud assignment"));
}

TEST_F(WireGuardTest, AssignIPMakesKeysWhenThereAreNone) {
  auto wg = service();
  ASSERT_TRUE(wg.AssignIP("10.8.0.7", "vpn.example.net:51820", kServerKey).has_value());
  // The keys come first because wg set reads the private key from its file.
  std::vector<std::string> want = {"wg genkey", "wg pubkey"};
  want.insert(want.end(), bringUpLines.begin(), bringUpLines.end());
  EXPECT_EQ(runner.lines(), want);
  EXPECT_EQ(wg.PublicKey(), kPub);
  EXPECT_TRUE(cfg->RemoteAccess.Enabled);
  expectKeyNeverShown();
}

TEST_F(WireGuardTest, AssignmentsThatAreNotValidAreRefusedBeforeAnythingIsSavedOrRun) {
  writeKeys();
  storeAssignment();
  const std::string before = slurp(cfg->path());
  struct Case {
    const char *address, *endpoint, *key, *error;
  };
  for (const auto& c : std::vector<Case>{
           {"10.8.0.300", "", "", "invalid tunnel address \"10.8.0.300\""},
           {"10.8.0.9/24 dev lo", "", "", "invalid tunnel address \"10.8.0.9/24 dev lo\""},
           {"10.8.0.9", "vpn.example.net", "", "invalid server endpoint \"vpn.example.net\""},
           {"10.8.0.9", "", "not-a-key", "invalid server public key \"not-a-key\""},
           {"8.8.8.9/8", "", "", "invalid tunnel address \"8.8.8.9/8\""},
           {"10.0.0.22/30", "", "", "invalid tunnel address \"10.0.0.22/30\""},
           {"10.8.0.9", "", "", "invalid tunnel address \"10.8.0.9\": 10.8.0.0/24 overlaps the PPPoE pool "
                                "(10.8.0.10-10.8.0.250)"},
       }) {
    SCOPED_TRACE(c.address);
    auto wg = service();
    wg.SetNetworksInUse([] {
      return std::vector<traffic::LocalNetwork>{{"LAN", net::Ipv4Range::parseCidr("10.0.0.1/24").value()},
                                                {"PPPoE pool", net::Ipv4Range::parse("10.8.0.10-10.8.0.250").value()}};
    });
    auto r = wg.AssignIP(c.address, c.endpoint, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Checked once after the loop: the cases share one runner and one config, so a command or a save
  // from any of them would show here.
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_EQ(slurp(cfg->path()), before);
  EXPECT_EQ(cfg->RemoteAccess.AssignedIP, "10.8.0.7");

  // Without a stored endpoint an address alone is no assignment either.
  loadConfig(R"({"remoteAccess": {}})");
  auto wg = service();
  auto r = wg.AssignIP("10.8.0.9", "", kServerKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid server endpoint \"\"");
  EXPECT_EQ(cfg->RemoteAccess, RemoteAccessConfig{});
}

TEST_F(WireGuardTest, AFailedReassignmentTakesARunningTunnelDown) {
  writeKeys();
  storeAssignment();
  auto wg = service();
  ASSERT_TRUE(wg.Start().has_value());
  ASSERT_TRUE(wg.IsRunning());
  runner.failExit("ip addr add 10.8.0.9/24 dev wg0", 2, "Error: ipv4: Address already assigned.");
  auto r = wg.AssignIP("10.8.0.9", "", "");
  ASSERT_FALSE(r.has_value());
  // AssignIP returns the bare step error; the "wireguard: bring up failed" prefix appears only on
  // errors from Start.
  EXPECT_EQ(r.error().message(), "assign ip: ip [addr add 10.8.0.9/24 dev wg0]: exit status 2 (stderr: Error: ipv4: Address already "
            "assigned.)");
  EXPECT_FALSE(wg.IsRunning());
}

}  // namespace
}  // namespace zz::remote
