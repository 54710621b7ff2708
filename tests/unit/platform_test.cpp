/*
 * Checks the endpoints that switch SSH on or off and report its state, along with the step that
 * applies the saved setting at startup. Each test writes a configuration file with load(), sends
 * requests through call() and then looks at the reply, the commands the fake runner recorded, the
 * logs and the file read back by reload(). A toggle checks the key, then the body, saves the
 * setting and only then runs the dropbear commands, so a failure at one stage shows in which later
 * effects are absent.
 */
#include "web/handlers/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_runner.h"
#include "fakes/test_support.h"

namespace zz::web {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kKey = "platform-key-0123456789";

class PlatformTest : public ::testing::Test {
 protected:
  // Takes the JSON text of the "machine" object, writes it to disk and loads it from there, so
  // that what a handler saves can be read again from the same path.
  void load(const std::string& machine) {
    path = tmp.write("zovadido.json", "{\"machine\":" + machine + "}");
    cfg = std::move(*Config::loadFile(path));
  }
  // Reads a separate copy from disk, so assertions see what was really saved and not the object in
  // memory.
  std::unique_ptr<Config> reload() { return std::move(*Config::loadFile(path)); }

  // Makes a new handler for each request; state carries over between calls through cfg and runner.
  // With sendKey false the header is left out altogether, which differs from sending it empty.
  Response call(void (PlatformHandler::*op)(Request&, Response&), const std::string& key, const std::string& body = "",
                bool sendKey = true) {
    PlatformHandler h(*cfg, runner);
    Request req;
    if (sendKey) req.headers.set("X-Platform-Key", key);
    req.body = body;
    Response res;
    (h.*op)(req, res);
    return res;
  }

  test::TempDir tmp;
  std::string path;
  std::unique_ptr<Config> cfg;
  test::FakeRunner runner;
};

TEST_F(PlatformTest, RefusesWithoutTheExactKey) {
  // In the first row the configured and the sent key are both empty and therefore equal, yet the
  // request must be refused: without a configured key nobody gets in. The last row differs in its
  // final character alone.
  struct Case {
    const char* what;
    std::string configured;
    std::string sent;
    bool sendKey;
  } cases[] = {
      {"no key configured, empty header", "", "", true},
      {"no key configured, any header", "", "anything", true},
      {"header missing", kKey, "", false},
      {"shorter key", kKey, std::string(kKey).substr(1), true},
      {"longer key", kKey, std::string(kKey) + "x", true},
      {"same length, one byte off", kKey, "platform-key-0123456780", true},
  };
  for (auto& c : cases) {
    load(nlohmann::json{{"platformKey", c.configured}}.dump());
    for (auto op : {&PlatformHandler::SSHToggle, &PlatformHandler::SSHStatus}) {
      // The body asks for SSH to be switched off, so a toggle that slipped past the key check
      // would leave commands in the runner.
      Response res = call(op, c.sent, "{\"enabled\":false}", c.sendKey);
      EXPECT_EQ(res.status, 401u) << c.what;
      EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n") << c.what;
    }
  }
  EXPECT_THAT(runner.lines(), IsEmpty());
  // The file has no sshEnabled field, and a missing field reads as enabled.
  EXPECT_TRUE(reload()->IsSSHEnabled());
}

TEST_F(PlatformTest, ToggleSavesThenDrivesDropbear) {
  load(std::string("{\"platformKey\":\"") + kKey + "\"}");
  test::LogCapture logs;

  Response off = call(&PlatformHandler::SSHToggle, kKey, "{\"enabled\":false}");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.body, "{\"success\":true,\"sshEnabled\":false,\"message\":\"SSH disabled\"}\n");
  // Both steps are needed: disable concerns the next boot, while stop ends the service that is
  // running now.
  EXPECT_THAT(runner.lines(), ElementsAre("/etc/init.d/dropbear disable", "/etc/init.d/dropbear stop"));
  EXPECT_FALSE(reload()->IsSSHEnabled());
  EXPECT_TRUE(logs.has("WARN", "platform: SSH disabled by platform owner"));

  // Forgets the recorded commands so that the list below holds those of the second request only.
  runner.clearCalls();
  Response on = call(&PlatformHandler::SSHToggle, kKey, "{\"enabled\":true}");
  EXPECT_EQ(on.body, "{\"success\":true,\"sshEnabled\":true,\"message\":\"SSH enabled\"}\n");
  EXPECT_THAT(runner.lines(), ElementsAre("/etc/init.d/dropbear enable", "/etc/init.d/dropbear start"));
  EXPECT_TRUE(reload()->IsSSHEnabled());
  EXPECT_TRUE(logs.has("WARN", "platform: SSH enabled by platform owner"));
}

TEST_F(PlatformTest, ToggleFailures) {
  load(std::string("{\"platformKey\":\"") + kKey + "\"}");
  test::LogCapture logs;

  // The string "true" is not accepted as a boolean, and an array is not accepted in place of the
  // object.
  for (const char* body : {"", "not json", "{}", "{\"enabled\":\"true\"}", "[true]"}) {
    Response res = call(&PlatformHandler::SSHToggle, kKey, body);
    EXPECT_EQ(res.status, 400u) << body;
    EXPECT_EQ(res.body, "{\"error\":\"invalid request body\"}\n") << body;
  }
  EXPECT_THAT(runner.lines(), IsEmpty());

  // enable failing is only a warning; start failing is the answer, and the setting stays saved.
  runner.failExit("/etc/init.d/dropbear enable", 1).failExit("/etc/init.d/dropbear start", 1, "no dropbear");
  Response res = call(&PlatformHandler::SSHToggle, kKey, "{\"enabled\":true}");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "{\"error\":\"failed to apply SSH state\"}\n");
  EXPECT_THAT(runner.lines(), ElementsAre("/etc/init.d/dropbear enable", "/etc/init.d/dropbear start"));
  EXPECT_TRUE(logs.has("WARN", "platform: dropbear enable failed"));
  EXPECT_TRUE(logs.has("ERROR", "platform: failed to apply SSH state"));
  // Reads the optional field itself, because IsSSHEnabled() would also be true if nothing had been
  // saved.
  EXPECT_TRUE(reload()->Machine.SSHEnabled.value_or(false));

  // A configuration that cannot be saved stops before any command.
  runner.clearCalls();
  // Removing the directory makes writing the configuration fail.
  std::filesystem::remove_all(tmp.path);
  Response unsaved = call(&PlatformHandler::SSHToggle, kKey, "{\"enabled\":false}");
  EXPECT_EQ(unsaved.status, 500u);
  EXPECT_EQ(unsaved.body, "{\"error\":\"failed to save config\"}\n");
  EXPECT_TRUE(logs.has("ERROR", "platform: failed to save SSH config"));
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(PlatformTest, StatusReportsSettingAndProcess) {
  load(std::string("{\"platformKey\":\"") + kKey + "\"}");
  runner.on("pgrep dropbear", "1234\n").failExit("pgrep dropbear", 1);  // running, then not
  Response running = call(&PlatformHandler::SSHStatus, kKey);
  EXPECT_EQ(running.status, 200u);
  EXPECT_EQ(running.body, "{\"sshEnabled\":true,\"sshRunning\":true}\n");

  // Loading replaces cfg but not the runner, so the second queued pgrep answer is used here. Exit
  // status 1 means no process was found.
  load(std::string("{\"platformKey\":\"") + kKey + "\",\"sshEnabled\":false}");
  Response stopped = call(&PlatformHandler::SSHStatus, kKey);
  EXPECT_EQ(stopped.body, "{\"sshEnabled\":false,\"sshRunning\":false}\n");
}

TEST_F(PlatformTest, StartupStopsDropbearOnlyWhenSwitchedOff) {
  test::LogCapture logs;
  for (const char* machine : {"{}", "{\"sshEnabled\":true}"}) {
    load(machine);
    ApplySSHStateFromConfig(*cfg, runner);
  }
  EXPECT_THAT(runner.lines(), IsEmpty());

  load("{\"sshEnabled\":false}");
  // Both commands fail, to show that a failed disable does not prevent the stop and that startup
  // turns the failures into warnings.
  runner.failExit("/etc/init.d/dropbear disable", 1).failExit("/etc/init.d/dropbear stop", 1);
  ApplySSHStateFromConfig(*cfg, runner);
  EXPECT_THAT(runner.lines(), ElementsAre("/etc/init.d/dropbear disable", "/etc/init.d/dropbear stop"));
  EXPECT_TRUE(logs.has("INFO", "platform: SSH disabled in config, stopping dropbear"));
  EXPECT_TRUE(logs.has("WARN", "platform: dropbear disable failed"));
  EXPECT_TRUE(logs.has("WARN", "platform: failed to stop dropbear at startup"));
}

TEST(ApplySSHState, ReturnsTheStartOrStopError) {
  test::FakeRunner runner;
  // Nothing is scripted for disable or for the enabling commands, and the fake lets those succeed,
  // so the error can come from stop alone.
  runner.failExit("/etc/init.d/dropbear stop", 2, "busy");
  auto r = applySSHState(runner, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/etc/init.d/dropbear [stop]: exit status 2 (stderr: busy)");
  EXPECT_TRUE(applySSHState(runner, true));
}

}  // namespace
}  // namespace zz::web
