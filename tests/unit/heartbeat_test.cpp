#include "remote/heartbeat.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_http.h"
#include "fakes/fake_runner.h"
#include "fakes/test_support.h"
#include "remote/wireguard.h"

namespace zz::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr const char* kServerKey = "eM9nrNl3TuTd7iBPs17Dm6ebapu4Bp89/mRcIRfuYmM=";
// Despite its name, the tests use this as the machine's own public key, in the heartbeat body and
// in the key file; the cloud's answers carry kServerKey.
constexpr const char* kOtherServerKey = "30VcSZYZ+6A7fCzIl6T/EKCufYznvVAFFxKaFemPqDg=";

// A missing file gives "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadConfig(R"({"cloud": {"supabaseUrl": "https://cloud.example", "supabaseAnonKey": "anon"}})");
    cloud.fallback(host::HttpReply{200, R"({"ok": true})"});
  }

  void loadConfig(const std::string& text) {
    cfg = std::move(Config::loadFile(dir.write("zovadido.json", text)).value());
  }
  HeartbeatOptions options() {
    return {.wanIP = [this] { return wanIP; },
            .machineIDFile = dir.file("etc-zovadido/machine-id"),
            .systemMachineIDFile = dir.file("machine-id")};
  }
  std::unique_ptr<HeartbeatService> service() { return std::make_unique<HeartbeatService>(*cfg, cloud, options()); }
  void storeAssignment(const std::string& ip, const std::string& endpoint, const std::string& key) {
    std::scoped_lock lock(cfg->mutex());
    cfg->RemoteAccess = {true, endpoint, key, ip};
  }

  test::TempDir dir;
  test::LogCapture logs;
  std::unique_ptr<Config> cfg;
  // Answers every request with {"ok": true} unless told otherwise.
  test::FakeHttpClient cloud;
  std::string wanIP = "198.51.100.2";
};

TEST_F(HeartbeatTest, RequestAndFullBody) {
  dir.write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  auto hb = service();
  hb->SetVersion("2.1.0");
  hb->SetHardwareInfo("Xunlong Orange Pi Zero3", "ZovadiDo OS 23.05");
  hb->SetWireGuardPublicKey(kOtherServerKey);
  hb->SetHealthFn([] { return HealthSnapshot{48.5, 37.25, 61, 93784.52, 3, true}; });
  hb->SendHeartbeat();

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.url, "https://cloud.example/functions/v1/heartbeat");
  EXPECT_THAT(r.headers, ElementsAre(std::pair<std::string, std::string>{"Content-Type", "application/json"},
                                     std::pair<std::string, std::string>{"Authorization", "Bearer anon"}));
  EXPECT_EQ(r.timeout, 10s);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"machine_uuid", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
                                    {"app_version", "2.1.0"},
                                    {"hardware", "Xunlong Orange Pi Zero3"},
                                    {"os_version", "ZovadiDo OS 23.05"},
                                    {"wg_public_key", kOtherServerKey},
                                    {"ip_address", "198.51.100.2"},
                                    {"health",
                                     {{"cpu_temp", 48.5},
                                      {"mem_used_percent", 37.25},
                                      {"disk_used_percent", 61},
                                      {"uptime_secs", 93784.52},
                                      {"connected_clients", 3},
                                      {"ssh_enabled", true}}}}));
  EXPECT_TRUE(nlohmann::json::parse(r.body)["health"]["connected_clients"].is_number_integer());
}

TEST_F(HeartbeatTest, UnknownValuesAreLeftOut) {
  dir.write("machine-id", "abc\n");
  wanIP = "";
  auto hb = service();
  hb->SendHeartbeat();
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(cloud.requests()[0].body), (nlohmann::json{{"machine_uuid", "abc"}}));
}

TEST_F(HeartbeatTest, MachineIdentitySources) {
  struct Case {
    const char* name;
    const char* configured;
    const char* ownFile;     // nullptr: absent
    const char* systemFile;  // nullptr: absent
    const char* want;        // nullptr: a new one
  };
  // Each row removes or blanks the source that won before it, so the rows walk down the order:
  // configuration, own file, system file, new identity. A file holding only white space counts as
  // empty, which is why the last row's "\n" leads to a new identity.
  for (const auto& c : std::vector<Case>{
           {"configured first", "cfg-uuid", "own\n", "system\n", "cfg-uuid"},
           {"own file next, trimmed", "", "  own-id \n", "system\n", "own-id"},
           {"an empty own file is skipped", "", " \n", "system-id\n", "system-id"},
           {"system file without an own one", "", nullptr, "system-id\n", "system-id"},
           {"none: a new identity", "", nullptr, "\n", nullptr},
       }) {
    SCOPED_TRACE(c.name);
    // An own file left from an earlier row would win over the system file, so both are cleared
    // before each row.
    std::filesystem::remove_all(dir.file("etc-zovadido"));
    std::filesystem::remove(dir.file("machine-id"));
    if (c.ownFile) dir.write("etc-zovadido/machine-id", c.ownFile);
    if (c.systemFile) dir.write("machine-id", c.systemFile);
    // The value is pasted into the JSON unescaped, so a row's configured identity must not contain
    // quotes or backslashes.
    loadConfig(std::string(R"({"cloud": {"machineUuid": ")") + c.configured + R"("}})");
    auto hb = service();
    const std::string id = hb->MachineID();
    if (c.want) {
      EXPECT_EQ(id, c.want);
      continue;
    }
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    // The new identity is saved with a line end, which is trimmed again when it is read back.
    EXPECT_EQ(slurp(dir.file("etc-zovadido/machine-id")), id + "\n");
    // The directory was removed at the start of the row, so its mode is the one the service gave
    // it.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("etc-zovadido").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
    ASSERT_EQ(::stat(dir.file("etc-zovadido/machine-id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644);
    // Later heartbeats, and later runs, send the same identity; the configuration keeps none.
    EXPECT_EQ(hb->MachineID(), id);
    // A second service has no identity in memory and must find the saved file.
    EXPECT_EQ(service()->MachineID(), id);
    EXPECT_EQ(cfg->Cloud.MachineUUID, "");
    // The log covers all rows so far, so one line shows that the earlier rows generated nothing
    // and that the three MachineID calls of this row generated an identity once.
    EXPECT_EQ(logs.matching("heartbeat: generated machine identity").size(), 1u);
  }
}

TEST_F(HeartbeatTest, Outcomes) {
  dir.write("machine-id", "abc\n");
  const std::string longBody = "<html>" + std::string(200, 'x') + "</html>";
  // 99 ASCII characters, then characters of two bytes: the quote ends after the 100th character.
  const std::string utf8Body = std::string(99, 'a') + "ééé";
  struct Case {
    const char* name;
    Result<host::HttpReply> reply;
    bool ok;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"transport failure", fail("Post \"https://cloud.example/functions/v1/heartbeat\": Connection refused"),
            false, "http failed: Post \"https://cloud.example/functions/v1/heartbeat\": Connection refused"},
           {"not JSON, long", host::HttpReply{502, longBody}, false,
            "json decode failed: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
            "last read: '<' (body: " + longBody.substr(0, 100) + ")"},
           {"not JSON, multi-byte", host::HttpReply{200, utf8Body}, false, ""},
           {"not an object", host::HttpReply{200, "[1]"}, false, "json decode failed: cannot decode array as an object (body: [1])"},
           {"ok of the wrong type", host::HttpReply{200, R"({"ok": "yes"})"}, false,
            "json decode failed: cannot decode string as bool in \"ok\" (body: {\"ok\": \"yes\"})"},
           {"ok false", host::HttpReply{403, R"({"ok": false, "error": "unknown machine"})"}, false,
            "cloud error: unknown machine (status 403)"},
           {"ok true, no assignment", host::HttpReply{200, R"({"ok": true})"}, true, "ok, wg_ip="},
           // The status is not looked at once the answer says ok.
           {"ok true with an error status", host::HttpReply{500, R"({"ok": true, "wg_ip": ""})"}, true, "ok, wg_ip="},
       }) {
    SCOPED_TRACE(c.name);
    cloud.fallback(c.reply);
    auto hb = service();
    hb->SendHeartbeat();
    const auto diag = hb->HeartbeatDiag();
    EXPECT_EQ(diag.count, 1);
    EXPECT_EQ(diag.ok, c.ok);
    if (std::string(c.name) == "not JSON, multi-byte") {
      const auto quoted = diag.message.substr(diag.message.find("(body: ") + 7);
      EXPECT_EQ(quoted, std::string(99, 'a') + "é)");
    } else {
      EXPECT_EQ(diag.message, c.message);
    }
  }
  EXPECT_TRUE(logs.has("WARN", "heartbeat: cloud error: unknown machine (status 403)"));
  EXPECT_TRUE(logs.has("INFO", "heartbeat: sent"));
}

// What an "ok" answer with a tunnel assignment does, against the stored assignment and the
// tunnel's state.
TEST_F(HeartbeatTest, AssignmentIsAppliedOnlyWhenChangedOrDown) {
  dir.write("machine-id", "abc\n");
  struct Case {
    const char* name;
    const char* answer;
    bool running;
    bool applied;
    std::string message;
  };
  const std::string full = std::string(R"({"ok": true, "wg_ip": "10.8.0.7", "server_endpoint": "vpn:51820", )") +
                           R"("server_public_key": ")" + kServerKey + R"("})";
  for (const auto& c : std::vector<Case>{
           {"same, running", full.c_str(), true, false, "ok, wg_ip=10.8.0.7"},
           {"same, down", full.c_str(), false, true, "ok, tunnel up, ip=10.8.0.7"},
           {"empty endpoint and key keep the stored ones", R"({"ok": true, "wg_ip": "10.8.0.7"})", true, false,
            "ok, wg_ip=10.8.0.7"},
           {"new address", R"({"ok": true, "wg_ip": "10.8.0.8"})", true, true, "ok, tunnel up, ip=10.8.0.8"},
           {"new endpoint", R"({"ok": true, "wg_ip": "10.8.0.7", "server_endpoint": "vpn2:51820"})", true, true,
            "ok, tunnel up, ip=10.8.0.7"},
           {"new key", R"({"ok": true, "wg_ip": "10.8.0.7", "server_public_key": "x"})", true, true,
            "ok, tunnel up, ip=10.8.0.7"},
           {"no address: nothing to apply even when down", R"({"ok": true, "server_endpoint": "vpn2:51820"})", false,
            false, "ok, wg_ip="},
       }) {
    SCOPED_TRACE(c.name);
    storeAssignment("10.8.0.7", "vpn:51820", kServerKey);
    cloud.fallback(host::HttpReply{200, c.answer});
    std::vector<std::vector<std::string>> calls;
    auto hb = service();
    hb->SetWireGuardCallback(
        [&](const std::string& ip, const std::string& ep, const std::string& key) -> Result<> {
          calls.push_back({ip, ep, key});
          return {};
        },
        [&] { return c.running; });
    hb->SendHeartbeat();
    EXPECT_EQ(calls.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(hb->HeartbeatDiag().message, c.message);
    EXPECT_TRUE(hb->HeartbeatDiag().ok);
  }
  EXPECT_TRUE(logs.has("INFO", "heartbeat: applying WireGuard config"));
}

TEST_F(HeartbeatTest, FailedSetupIsInTheDiagnosis) {
  dir.write("machine-id", "abc\n");
  cloud.fallback(host::HttpReply{200, R"({"ok": true, "wg_ip": "10.8.0.7", "server_endpoint": "vpn:51820"})"});
  bool running = true;
  auto hb = service();
  hb->SetWireGuardCallback(
      [&](const std::string&, const std::string&, const std::string&) -> Result<> {
        running = false;
        return fail("wg set: wg [set wg0]: exit status 1 (stderr: )");
      },
      [&] { return running; });
  hb->SendHeartbeat();
  EXPECT_EQ(hb->HeartbeatDiag().message, "wg setup failed: wg set: wg [set wg0]: exit status 1 (stderr: ) (tunnel down)");
  // The heartbeat itself went through.
  EXPECT_TRUE(hb->HeartbeatDiag().ok);
  EXPECT_TRUE(logs.has("WARN", "heartbeat: WireGuard setup failed"));
}

// A malformed assignment from the cloud reaches neither the configuration nor a command.
TEST_F(HeartbeatTest, MalformedAssignmentIsRefusedWithADiagnosis) {
  dir.write("machine-id", "abc\n");
  test::FakeRunner runner;
  dir.write("wireguard/private.key", "iPfrHHtxgApGh4s93NCD1BgE9ZW0FZrfTZW/evvIAEQ=\n");
  dir.write("wireguard/public.key", std::string(kOtherServerKey) + "\n");
  WireGuardService wg(*cfg, runner, dir.file("wireguard"));
  const std::string saved = slurp(cfg->path());
  struct Case {
    std::string answer, message;
  };
  const std::string key = std::string(R"(, "server_public_key": ")") + kServerKey + "\"";
  for (const auto& c : std::vector<Case>{
           {R"({"ok": true, "wg_ip": "10.8.0.7/24; reboot", "server_endpoint": "vpn:51820")" + key + "}",
            "wg setup failed: invalid tunnel address \"10.8.0.7/24; reboot\" (tunnel down)"},
           {R"({"ok": true, "wg_ip": "10.8.0.7", "server_endpoint": "--help")" + key + "}",
            "wg setup failed: invalid server endpoint \"--help\" (tunnel down)"},
           {R"({"ok": true, "wg_ip": "10.8.0.7", "server_endpoint": "vpn:51820", "server_public_key": "abc"})",
            "wg setup failed: invalid server public key \"abc\" (tunnel down)"},
       }) {
    SCOPED_TRACE(c.answer);
    cloud.fallback(host::HttpReply{200, c.answer});
    auto hb = service();
    hb->SetWireGuardCallback([&](const std::string& ip, const std::string& ep,
                                 const std::string& k) { return wg.AssignIP(ip, ep, k); },
                             [&] { return wg.IsRunning(); });
    hb->SendHeartbeat();
    // The tunnel was never up here, so it is reported down.
    EXPECT_EQ(hb->HeartbeatDiag().message, c.message);
  }
  EXPECT_THAT(runner.lines(), IsEmpty());
  EXPECT_EQ(slurp(cfg->path()), saved);
  EXPECT_EQ(cfg->RemoteAccess, RemoteAccessConfig{});
}

TEST_F(HeartbeatTest, NoCloudAddressNoHeartbeat) {
  loadConfig(R"({"cloud": {"supabaseUrl": ""}})");
  auto hb = service();
  hb->StartHeartbeat();
  hb->Stop();
  EXPECT_THAT(cloud.requests(), IsEmpty());
  const auto diag = hb->HeartbeatDiag();
  EXPECT_EQ(diag.count, 0);
  EXPECT_FALSE(diag.ok);
  EXPECT_EQ(diag.message, "");
  EXPECT_EQ(diag.json().dump(), R"({"count":0,"ok":false,"message":""})");
}

TEST_F(HeartbeatTest, AnAddressNoRequestCanBeBuiltForIsNotCounted) {
  loadConfig(R"({"cloud": {"supabaseUrl": "http://bad host"}})");
  auto hb = service();
  hb->SendHeartbeat();
  EXPECT_THAT(cloud.requests(), IsEmpty());
  EXPECT_EQ(hb->HeartbeatDiag().count, 0);
}

TEST_F(HeartbeatTest, TheLoopSendsAtOnceAndCountsEveryHeartbeat) {
  dir.write("machine-id", "abc\n");
  auto opts = options();
  opts.period = 50ms;
  HeartbeatService hb(*cfg, cloud, opts);
  hb.StartHeartbeat();
  ASSERT_TRUE(cloud.waitFor(3));
  hb.Stop();
  const std::size_t sent = cloud.requests().size();
  EXPECT_EQ(hb.HeartbeatDiag().count, static_cast<std::int64_t>(sent));
  // Stopped means stopped.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(cloud.requests().size(), sent);
}

}  // namespace
}  // namespace zz::remote
