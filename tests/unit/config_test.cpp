/*
 * Drives the JSON configuration through its whole cycle: decoding a file, filling defaults,
 * changing the record in memory and writing it back. Test bodies get their record from the
 * fixture's helpers or from Config::loadFile, both working on files in a temporary directory that
 * lasts for one test. Load() differs in keeping a single record for the whole process, so the
 * fixture clears that record before and after a test. The saving tests rely on the new text going
 * to path + ".tmp" first and then being renamed over the real file, and they break one of those
 * steps at a time. The last test fills a record by hand and compares both the reloaded values and
 * the key order in the file.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/build_settings.h"

namespace zz {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a string literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Load() keeps the first record it reads successfully, so without this reset a record loaded
    // by an earlier test in the same process would be handed back here whatever path was asked
    // for.
    detail::resetLoadedConfig();
  }
  void TearDown() override {
    detail::resetLoadedConfig();
    fs::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the path is returned. An existing file of that name is truncated, so
    // a test may call this repeatedly with one name.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Reports a failed load without stopping the test and then returns nullptr, so callers need
  // ASSERT_TRUE on the result before they dereference it. Calls that keep the default name
  // overwrite the same file, and records loaded earlier then share its path.
  std::unique_ptr<Config> load(const std::string& text, const std::string& name = "zovadido.json") {
    auto cfg = Config::loadFile(write(name, text));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
    return cfg ? std::move(*cfg) : nullptr;
  }

  // Expects the load to fail and returns its message. If the load succeeds instead, the empty
  // string returned makes the caller's comparison fail as well, which shows which input was
  // accepted.
  std::string loadError(const std::string& text) {
    auto cfg = Config::loadFile(write("bad.json", text));
    EXPECT_FALSE(cfg.has_value());
    return cfg ? "" : cfg.error().message();
  }

  std::string dir_;
};

// Accepts exactly 32 lowercase hexadecimal digits; an uppercase digit fails. It describes
// generated tokens, since a token given in the file may be any text, such as "mine" in a later
// test.
bool isToken(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ConfigTest, EmptyObjectGetsEveryDefault) {
  auto c = load("{}");
  ASSERT_TRUE(c);

  // Whole structs are compared here, so a member that differs from its expected default fails the
  // test even if nobody lists it by name.
  EXPECT_EQ(c->Network.LAN, (LANConfig{"eth1", "10.0.0.1", "255.255.255.0", "10.0.0.10", "10.0.0.250"}));
  EXPECT_EQ(c->Network.WAN.Interface, "eth0");
  EXPECT_EQ(c->Network.WAN.Type, "dhcp");
  EXPECT_EQ(c->Network.WAN.DNS, "8.8.8.8");
  EXPECT_EQ(c->Network.WAN.IP, "");
  EXPECT_EQ(c->Network.Mode, "bridge");
  EXPECT_EQ(c->Machine.Timezone, "Asia/Manila");
  EXPECT_EQ(c->Coinslot.PulseValue, 1.0);
  EXPECT_EQ(c->Coinslot.DebounceMs, 50);
  EXPECT_TRUE(isToken(c->Coinslot.ESP32Token)) << c->Coinslot.ESP32Token;
  EXPECT_EQ(c->Portal.BillingMode, "time");
  // Nine values are listed and the struct has more members. Aggregate initialisation gives the
  // rest their own initial values, so the coin screen texts, background image and hold music are
  // expected to have no filled-in default.
  ThemeConfig theme{"default", "#6366f1", "#4f46e5", "#09090b", "#0f0f12", "#e4e4e7", "#a1a1aa", "#fafafa", "#27272a"};
  EXPECT_EQ(c->Portal.Theme, theme);
  PPPoEConfig pppoe{false, "eth1", "ZovadiDo", "internet", "10.0.1.10", "10.0.1.250", "10.0.1.1", "8.8.8.8",
                    MarketSpeedConfig{false, 30, 2, {}}};
  EXPECT_EQ(c->PPPoE, pppoe);
  EXPECT_EQ(c->RADIUS, (RADIUSConfig{false, build::kRadiusDefaultSecret, 1812, 1813, 3799}));
  EXPECT_EQ(c->SNMP, (SNMPConfig{false, "public", 161}));
  EXPECT_EQ(c->PortPriority.GamePorts, (std::vector<std::string>{"5001-5004/udp", "5000-5500/udp", "9000-9010/udp"}));
  EXPECT_EQ(c->ELoading.ECPayBaseURL, build::kECPayBaseURL);
  EXPECT_TRUE(std::string(build::kECPayBaseURL).ends_with("/v1"));
  EXPECT_EQ(c->SpinWheel.DailySpins, 1);
  // Comparing with a freshly made struct states that loading adds nothing to this section, in
  // contrast to the sections above.
  EXPECT_EQ(c->Bandwidth, BandwidthConfig{});
  EXPECT_EQ(c->Admin, AdminConfig{});
  EXPECT_TRUE(c->IsSSHEnabled());
  EXPECT_TRUE(c->IsAntiHotspotEnabled());
}

// Two rules are told apart by negative input. For pulseValue, debounceMs, pollIntervalSecs and
// dailySpins anything not above zero becomes the default, so -3 for pollIntervalSecs turns into 2.
// For the ports only 0 counts as unset: acctPort 0 becomes 1813 while authPort -5 stays.
TEST_F(ConfigTest, DefaultsReplaceOnlyZeroOrNonPositiveAsEachFieldSays) {
  auto c = load(R"({
    "network": {"lan": {"ip": "192.168.8.1"}, "mode": "router"},
    "coinslot": {"pulseValue": -1, "debounceMs": -5},
    "pppoe": {"marketSpeed": {"timeoutSeconds": 0, "pollIntervalSecs": -3}},
    "radius": {"authPort": -5, "acctPort": 0, "sharedSecret": "s3"},
    "snmp": {"port": -1},
    "spinWheel": {"dailySpins": -2},
    "bandwidth": {"globalDownKbps": -7}
  })");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Network.LAN.IP, "192.168.8.1");
  // Defaults are filled member by member, so giving only the LAN address still leaves the netmask
  // at its default.
  EXPECT_EQ(c->Network.LAN.Netmask, "255.255.255.0");
  EXPECT_EQ(c->Network.Mode, "router");
  EXPECT_EQ(c->Coinslot.PulseValue, 1.0);
  EXPECT_EQ(c->Coinslot.DebounceMs, 50);
  EXPECT_EQ(c->PPPoE.MarketSpeed.TimeoutSeconds, 30);
  EXPECT_EQ(c->PPPoE.MarketSpeed.PollIntervalSecs, 2);
  EXPECT_EQ(c->RADIUS.AuthPort, -5);  // only exactly 0 is replaced
  EXPECT_EQ(c->RADIUS.AcctPort, 1813);
  EXPECT_EQ(c->RADIUS.SharedSecret, "s3");
  EXPECT_EQ(c->SNMP.Port, -1);
  EXPECT_EQ(c->SpinWheel.DailySpins, 1);
  EXPECT_EQ(c->Bandwidth.GlobalDownKbps, -7);  // no default: kept as the operator wrote it
}

// Theme colours go raw into the pages' <style> blocks: what is not a colour becomes the default,
// from the file and from anything set in memory, and the other theme texts are left alone.
TEST_F(ConfigTest, ThemeColoursThatAreNotColoursBecomeTheDefault) {
  // The json delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, as in "rgb(1, 2, 3)", which would end a plain raw string early.
  auto c = load(R"json({"portal": {"theme": {
    "accent": "red;} body{display:none", "accentHover": "rgb(1, 2, 3)", "background": "Navy",
    "backgroundCard": "#0f0f12</style><script>x</script>", "text": "", "textMuted": "#abc",
    "textHeading": "url(//evil)", "border": "hsl(0 0% 20% / 50%)", "coinScreenTitle": "Insert; coin}"}}})json");
  ASSERT_TRUE(c);
  // Accent, backgroundCard, textHeading and the empty text come back as defaults. Navy keeps its
  // capital letter and the function forms keep their spacing, so accepted values are not
  // normalised. The coin screen title keeps its semicolon and brace because it is not a colour.
  ThemeConfig want{"default", "#6366f1", "rgb(1, 2, 3)", "Navy", "#0f0f12", "#e4e4e7", "#abc", "#fafafa",
                   "hsl(0 0% 20% / 50%)", "Insert; coin}"};
  EXPECT_EQ(c->Portal.Theme, want);

  // This assignment bypasses the check made while loading. ThemeJSON and SafeTheme must therefore
  // check again when they produce output, and they do it on their result rather than on the
  // record.
  c->Portal.Theme.Border = "red;} body{display:none";
  c->Portal.Theme.Accent = "#123456";
  EXPECT_EQ(ThemeJSON(c->Portal.Theme)["border"], "#27272a");
  EXPECT_EQ(ThemeJSON(c->Portal.Theme)["accent"], "#123456");
  EXPECT_EQ(SafeTheme(c->Portal.Theme).Border, "#27272a");
  EXPECT_EQ(c->Portal.Theme.Border, "red;} body{display:none");  // the record itself is not changed
}

// The default list stands in for an empty one and is not merged with a given one: a single entry
// stays a single entry. Other members of the section, such as enabled, keep what the file says.
TEST_F(ConfigTest, GamePortsReplacedOnlyWhenEmpty) {
  auto empty = load(R"({"portPriority": {"enabled": true, "gamePorts": []}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->PortPriority.GamePorts.size(), 3u);
  EXPECT_TRUE(empty->PortPriority.Enabled);

  auto given = load(R"({"portPriority": {"gamePorts": ["27015/udp"]}})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->PortPriority.GamePorts, std::vector<std::string>{"27015/udp"});
}

TEST_F(ConfigTest, NullAndUnknownKeysAndUnicode) {
  auto c = load(R"({
    "radius": {"authPort": null, "bogus": 1},
    "snmp": null,
    "portPriority": {"gamePorts": null},
    "somethingNew": {"x": [1, 2]},
    "portal": {"title": "Café ☕ 日本 \u00e9"}
  })");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RADIUS.AuthPort, 1812);
  EXPECT_EQ(c->SNMP.Port, 161);
  EXPECT_EQ(c->PortPriority.GamePorts.size(), 3u);
  EXPECT_EQ(c->Portal.Title, "Café ☕ 日本 é");
}

// These flags have three states: absent, true and false. Absent and null both read as true, yet
// saving must not turn them into an explicit true, so the saved file is checked for the key itself
// and not just for its value.
TEST_F(ConfigTest, OptionalFlagsReadTrueUnlessFalse) {
  struct Case {
    const char* value;  // nullptr: key absent
    bool expected;
  } cases[] = {{nullptr, true}, {"null", true}, {"true", true}, {"false", false}};
  for (const auto& tc : cases) {
    std::string v = tc.value ? tc.value : "";
    std::string text = tc.value ? R"({"machine": {"sshEnabled": )" + v + R"(}, "network": {"antiHotspot": )" + v + "}}"
                                : "{}";
    auto c = load(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->IsSSHEnabled(), tc.expected) << text;
    EXPECT_EQ(c->IsAntiHotspotEnabled(), tc.expected) << text;

    // Written back only when present.
    ASSERT_TRUE(c->Save());
    Json saved = Json::parse(read(c->path()));
    bool present = tc.value && v != "null";
    EXPECT_EQ(saved["machine"].contains("sshEnabled"), present) << text;
    EXPECT_EQ(saved["network"].contains("antiHotspot"), present) << text;
    // Reading a missing key through operator[] on a non-const object would insert a null, and
    // get<bool> would then throw, so the value is read only when the key is expected.
    if (present) {
      EXPECT_EQ(saved["machine"]["sshEnabled"].get<bool>(), tc.expected);
    }
  }
}

TEST_F(ConfigTest, SetSSHEnabledSavesAndKeepsTheOldValueWhenSaveFails) {
  auto c = load(R"({"machine": {"name": "gw"}})");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetSSHEnabled(true));
  Json saved = Json::parse(read(c->path()));
  EXPECT_EQ(saved["machine"]["sshEnabled"], true);
  EXPECT_EQ(saved["machine"]["name"], "gw");

  // With the directory gone the temporary file cannot be opened, so the save inside SetSSHEnabled
  // fails. The flag must then still read true, the value of the last successful call.
  fs::remove_all(dir_);
  auto r = c->SetSSHEnabled(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write temp config: ")) << r.error().message();
  EXPECT_TRUE(c->IsSSHEnabled());
}

// A change whose save failed is not kept in memory, where the next save would write it after
// its caller was told it failed; what was saved before under the same lock, and what was
// changed under an earlier lock without a save, stay.
TEST_F(ConfigTest, FailedSaveTakesBackTheChangeMadeUnderTheLock) {
  auto c = load(R"({"machine": {"name": "old"}})");
  ASSERT_TRUE(c);
  {
    // The lock is held for this block alone. The secret therefore belongs to an earlier lock
    // period and is already part of the record when the next lock is taken, which is why the later
    // rollback must leave it.
    std::unique_lock lock(c->mutex());
    c->Admin.Secret = "made-at-start";  // in memory only, never saved by its maker
  }
  std::unique_lock lock(c->mutex());
  c->Portal.Title = "saved";
  // This successful save moves the point that a later failure returns to. Without it the title set
  // just above would be taken back together with the machine name.
  ASSERT_TRUE(c->SaveLocked());
  const std::string onDisk = read(c->path());
  c->Machine.Name = "new";
  c->PortPriority.GamePorts = {"1-2/udp"};
  // A directory sits where the temporary file should go, and its child keeps it from being removed
  // as an empty one. Opening it for writing fails, so the real file is not touched.
  fs::create_directories(c->path() + ".tmp/occupied");  // the temporary file cannot be made
  ASSERT_FALSE(c->SaveLocked());
  EXPECT_EQ(c->Machine.Name, "old");
  // The list goes back to what it held before the failed save, so the rollback covers containers
  // as well as plain strings.
  EXPECT_NE(c->PortPriority.GamePorts, std::vector<std::string>{"1-2/udp"});
  EXPECT_EQ(c->Portal.Title, "saved");
  EXPECT_EQ(c->Admin.Secret, "made-at-start");
  EXPECT_EQ(read(c->path()), onDisk);
  lock.unlock();

  // Changes made without the lock (start-up, tests) are left as they are.
  c->Machine.Name = "unlocked";
  EXPECT_FALSE(c->SaveLocked());
  EXPECT_EQ(c->Machine.Name, "unlocked");
  // The obstacle is still in place for the unlocked attempt above, which has to fail too. Only
  // after it is removed can the final save show that the unlocked change was kept and reaches the
  // file.
  fs::remove_all(c->path() + ".tmp");
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(Json::parse(read(c->path()))["machine"]["name"], "unlocked");
}

// A file without a token gets a fresh random one per load, so two loads of the same file disagree.
// Saving one record writes its token, and from then on loads return that one. Code that hands the
// token to a device depends on it having been saved.
TEST_F(ConfigTest, Esp32TokenIsNewEachLoadUntilSaved) {
  std::string path = write("zovadido.json", "{}");
  auto first = Config::loadFile(path);
  auto second = Config::loadFile(path);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(isToken((*first)->Coinslot.ESP32Token));
  EXPECT_NE((*first)->Coinslot.ESP32Token, (*second)->Coinslot.ESP32Token);

  ASSERT_TRUE((*first)->Save());
  auto reloaded = Config::loadFile(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Coinslot.ESP32Token, (*first)->Coinslot.ESP32Token);

  auto given = load(R"({"coinslot": {"esp32Token": "mine"}})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Coinslot.ESP32Token, "mine");
}

TEST_F(ConfigTest, DecodeFailuresAreParseErrors) {
  // Several inputs sit just past a limit: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, /33 exceeds the 32 bits of an IPv4 address and /129 the 128 bits of an
  // IPv6 one. List positions in the messages count from zero, so gamePorts[1] is the second entry.
  struct Case {
    const char* text;
    const char* message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      // Malformed text: the parser's own wording follows the prefix.
      {"{", "parse config: "},
      {"", "parse config: "},
      {"{} x", "parse config: "},
      // Wrong kinds name the key path.
      {"[]", "parse config: cannot decode array as object"},
      {R"({"radius": 5})", "parse config: radius: cannot decode number as object"},
      {R"({"radius": {"authPort": "1812"}})", "parse config: radius.authPort: cannot decode string as integer"},
      {R"({"coinslot": {"debounceMs": 1.5}})", "parse config: coinslot.debounceMs: number is not an integer"},
      {R"({"coinslot": {"pulseValue": "1"}})", "parse config: coinslot.pulseValue: cannot decode string as number"},
      {R"({"snmp": {"port": 9223372036854775808}})", "parse config: snmp.port: integer out of range"},
      {R"({"snmp": {"port": 1e30}})", "parse config: snmp.port: integer out of range"},
      {R"({"machine": {"sshEnabled": "no"}})", "parse config: machine.sshEnabled: cannot decode string as bool"},
      {R"({"machine": {"devMode": 1}})", "parse config: machine.devMode: cannot decode number as bool"},
      {R"({"network": {"wan": {"vlan": true}}})", "parse config: network.wan.vlan: cannot decode bool as integer"},
      {R"({"portPriority": {"gamePorts": "80/tcp"}})",
       "parse config: portPriority.gamePorts: cannot decode string as list"},
      {R"({"portPriority": {"gamePorts": ["80/tcp", 80]}})",
       "parse config: portPriority.gamePorts[1]: cannot decode number as string"},
      // Sources that go into firewall rules must be addresses or blocks.
      {R"({"admin": {"allowFrom": ["203.0.113.9", "my-laptop"]}})",
       "parse config: admin.allowFrom[1]: invalid address or prefix \"my-laptop\""},
      {R"({"admin": {"allowFrom": ["10.0.0.0/33"]}})",
       "parse config: admin.allowFrom[0]: invalid address or prefix \"10.0.0.0/33\""},
      {R"({"snmp": {"allowFrom": ["2001:db8::/129"]}})",
       "parse config: snmp.allowFrom[0]: invalid address or prefix \"2001:db8::/129\""},
      {R"({"snmp": {"allowFrom": ["1.2.3.4; flush ruleset"]}})",
       "parse config: snmp.allowFrom[0]: invalid address or prefix \"1.2.3.4; flush ruleset\""},
  };
  for (const auto& tc : cases) {
    std::string msg = loadError(tc.text);
    std::string want = tc.message;
    if (want.ends_with(": ")) {
      // The size check demands that some detail follows the prefix; a bare "parse config: " would
      // not pass.
      EXPECT_TRUE(msg.starts_with(want) && msg.size() > want.size()) << tc.text << " -> " << msg;
    } else {
      EXPECT_EQ(msg, want) << tc.text;
    }
  }
}

TEST_F(ConfigTest, ParseErrorDoesNotEchoFileContent) {
  // JSON forbids a raw control character inside a string, so parsing stops at \x01, directly after
  // the password text. That is the place where a parser message would be likely to quote what it
  // had just read.
  std::string msg = loadError("{\"admin\": {\"password\": \"hunter2\x01\"}}");
  EXPECT_TRUE(msg.starts_with("parse config: ")) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
}

TEST_F(ConfigTest, ReadFailuresNameThePath) {
  std::string missing = dir_ + "/absent.json";
  auto r = Config::loadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read config " + missing + ": open " + missing + ": no such file or directory");

  // On Linux a directory can be opened for reading and the error comes from the read that follows,
  // hence "read" where the missing file above has "open".
  auto d = Config::loadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read config " + dir_ + ": read " + dir_ + ": is a directory");
}

// A failed Load() leaves nothing stored, so the next call tries again. After a success the path
// argument no longer matters: the call with b.json returns the very same record, still named
// "first" and still bound to a.json.
TEST_F(ConfigTest, LoadKeepsTheFirstRecordAndRetriesAfterFailure) {
  auto failed = Load(dir_ + "/absent.json");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("read config "));

  std::string a = write("a.json", R"({"machine": {"name": "first"}})");
  std::string b = write("b.json", R"({"machine": {"name": "second"}})");
  auto first = Load(a);
  ASSERT_TRUE(first);
  auto again = Load(b);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ((*again)->path(), a);
  EXPECT_EQ((*again)->Machine.Name, "first");
}

TEST_F(ConfigTest, SaveIntoMissingDirectoryLeavesNoTempFile) {
  auto c = load("{}");
  ASSERT_TRUE(c);
  fs::remove_all(dir_);
  auto r = c->Save();
  ASSERT_FALSE(r);
  std::string tmp = c->path() + ".tmp";
  // The message names the temporary path, since that is the file whose opening failed.
  EXPECT_EQ(r.error().message(), "write temp config: open " + tmp + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(ConfigTest, FailedWriteRemovesTempAndKeepsOldFile) {
  auto c = load(R"({"machine": {"name": "old"}})");
  ASSERT_TRUE(c);
  std::string before = read(c->path());
  c->Machine.Name = "new";

  // A tiny file-size limit makes the write itself fail part-way.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write return an error that Save can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Just the soft limit is lowered. An ordinary process may raise it again up to the hard limit,
  // which makes the restore below possible. The saved JSON is far longer than 16 bytes, so the
  // write cannot complete.
  tiny.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = c->Save();
  // The limit and the handler are restored before any assertion, because a failing ASSERT returns
  // from the test at once and would leave both in force for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write temp config: write " + c->path() + ".tmp: "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(c->path() + ".tmp"));
  EXPECT_EQ(read(c->path()), before);
}

TEST_F(ConfigTest, FailedRenameRemovesTemp) {
  auto c = load("{}");
  ASSERT_TRUE(c);
  fs::remove(c->path());
  // The file has to be removed first, as a directory cannot be created over it. The temporary file
  // can then still be written, and the failure comes from the rename, because a file cannot
  // replace a directory.
  fs::create_directories(c->path() + "/occupied");
  auto r = c->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rename config: rename " + c->path() + ".tmp " + c->path() + ": is a directory");
  EXPECT_FALSE(fs::exists(c->path() + ".tmp"));
}

TEST_F(ConfigTest, UnencodableNumberFailsMarshalAndKeepsFile) {
  auto c = load("{}");
  ASSERT_TRUE(c);
  std::string before = read(c->path());
  // JSON has no NaN, and nlohmann's dump would write null without complaint, so the failure has to
  // come from a check in the save path. It must come before the old file is replaced.
  c->Coinslot.PulseValue = std::nan("");
  auto r = c->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "marshal config: unsupported value: NaN");
  EXPECT_EQ(read(c->path()), before);
}

TEST_F(ConfigTest, SaveOverwritesStaleTempFileAndRestrictsMode) {
  auto c = load("{}");
  ASSERT_TRUE(c);
  std::string tmp = c->path() + ".tmp";
  // The leftover is much longer than the new JSON. Were it reused without truncation, the
  // remaining x characters would follow the closing brace and the reload below would fail. The
  // name must match load()'s default file name plus ".tmp".
  write("zovadido.json.tmp", std::string(100000, 'x'));
  // The mode passed to open applies only when a file is created, so a leftover open to everyone
  // tests that the final 0600 does not depend on the temporary file being absent.
  chmod(tmp.c_str(), 0666);

  ASSERT_TRUE(c->Save());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(Config::loadFile(c->path()));  // no stale tail after the JSON
  struct stat st {};
  ASSERT_EQ(stat(c->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, InvalidUTF8IsReplacedNotFatal) {
  // A lone 0xE9 is é in Latin-1, but in UTF-8 it starts a three-byte sequence that the closing
  // quote cuts short. It is decoded as U+FFFD, the bytes EF BF BD, and the load succeeds.
  auto c = load("{\"portal\": {\"title\": \"caf\xe9\"}}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Portal.Title, "caf\xEF\xBF\xBD");

  // Here the bad bytes enter in memory and are replaced on the way to the file. 0xFF and 0xFE
  // cannot occur in UTF-8 at all, and each becomes its own U+FFFD, so two appear after the reload.
  c->Portal.Announcement = "bad \xff\xfe byte";
  ASSERT_TRUE(c->Save());
  auto reloaded = Config::loadFile(c->path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Portal.Announcement, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

// Every field set to something other than its zero value and its default.
void fillAll(Config& c) {
  // The values are positional and follow the member order of the struct. The last one, the SSH
  // flag, is false because an absent flag reads as true, so true would not show that the value
  // survived the round trip.
  c.Machine = {"Gateway Ñ", "Cebu 🌴", "Asia/Tokyo", true, false};
  c.Network.Mode = "router";
  // The quote in the user name and the backslash in the password check that JSON escaping is
  // undone on reading.
  c.Network.WAN = {"wan0", "static", "203.0.113.2", "255.255.255.252", "203.0.113.1", "1.1.1.1", "isp\"user",
                   "p@ss\\word", 42};
  c.Network.LAN = {"br-lan", "192.168.50.1", "255.255.0.0", "192.168.50.100", "192.168.50.200"};
  c.Network.Hotspot = {"Piso WiFi", "wifipass", 11, true};
  c.Network.AntiHotspot = false;
  c.Bandwidth = {100000, 50000, 2048, 4096};
  c.Coinslot = {17, 27, 0.25, 75, 120, true, "00112233445566778899aabbccddeeff"};
  // The colours must be valid ones: a value that is not a colour would be replaced by its default
  // on reload, and the comparison of the portal section would fail.
  c.Portal = {"Zona", "#000", "logo.png", true, true, true, "data", "Line one\nline two <b>&</b>",
              "https://example.org/welcome",
              ThemeConfig{"neon", "#111111", "#222222", "#333333", "#444444", "#555555", "#666666", "#777777",
                          "#888888", "Insert coin", "₱1 = 10 min", "bg.jpg", "music.mp3"}};
  // Entries in allowFrom are checked while loading, so they have to be real addresses or prefixes,
  // or the reload fails outright.
  c.Admin = {"root", "initial-pw", "signing-secret", {"203.0.113.9", "2001:db8::/32"}};
  c.Cloud = {"https://proj.supabase.example", "anon-key", "6f1c3e2a-0000-4000-8000-000000000001"};
  c.RemoteAccess = {true, "vpn.example.org:51820", "pubkey=", "10.99.0.7"};
  c.PPPoE = {true, "eth2", "AC", "svc", "10.5.0.10", "10.5.0.99", "10.5.0.1", "9.9.9.9",
             MarketSpeedConfig{true, 45, 5, {"203.0.113.0/24", "198.51.100.7"}}};
  c.RADIUS = {true, "radius-secret", 11812, 11813, 13799};
  c.SNMP = {true, "private", 1161, {"192.0.2.0/24"}};
  c.PortPriority = {true, {"3074/udp", "27015-27030/udp"}};
  c.ELoading = {true, "M-1", "api-key", "api-secret", "https://other.example/v1"};
  c.SpinWheel = {true, 3, 25};
  c.Update = {"http://updates.lab.example:8080"};
}

TEST_F(ConfigTest, SaveAndReloadKeepsEveryFieldWithKeysInFileOrder) {
  auto c = load("{}");
  ASSERT_TRUE(c);
  fillAll(*c);
  ASSERT_TRUE(c->Save());

  auto r = Config::loadFile(c->path());
  ASSERT_TRUE(r) << r.error().message();
  // This refers into the record owned by r, so r has to stay alive for the comparisons.
  const Config& b = **r;
  EXPECT_EQ(b.Machine, c->Machine);
  EXPECT_EQ(b.Network, c->Network);
  EXPECT_EQ(b.Bandwidth, c->Bandwidth);
  EXPECT_EQ(b.Coinslot, c->Coinslot);
  EXPECT_EQ(b.Portal, c->Portal);
  EXPECT_EQ(b.Admin, c->Admin);
  EXPECT_EQ(b.Cloud, c->Cloud);
  EXPECT_EQ(b.RemoteAccess, c->RemoteAccess);
  EXPECT_EQ(b.PPPoE, c->PPPoE);
  EXPECT_EQ(b.RADIUS, c->RADIUS);
  EXPECT_EQ(b.SNMP, c->SNMP);
  EXPECT_EQ(b.PortPriority, c->PortPriority);
  EXPECT_EQ(b.ELoading, c->ELoading);
  EXPECT_EQ(b.SpinWheel, c->SpinWheel);
  EXPECT_EQ(b.Metrics, c->Metrics);
  EXPECT_EQ(b.Update, c->Update);

  std::string text = read(c->path());
  EXPECT_TRUE(text.starts_with("{\n  \"machine\": {\n    \"name\": ")) << text.substr(0, 60);
  Json saved = Json::parse(text);
  // The first member is a JSON Pointer, where the empty string means the whole document. The lists
  // give the exact order expected in the file, so a key added to a section must be added here at
  // the same position.
  const std::vector<std::pair<std::string, std::vector<std::string>>> order = {
      {"", {"machine", "network", "bandwidth", "coinslot", "portal", "admin", "cloud", "remoteAccess", "pppoe",
            "radius", "snmp", "portPriority", "eloading", "spinWheel", "metrics", "update"}},
      {"/machine", {"name", "location", "timezone", "devMode", "sshEnabled", "platformKey"}},
      {"/network", {"mode", "wan", "lan", "hotspot", "antiHotspot"}},
      {"/network/wan", {"interface", "type", "ip", "netmask", "gateway", "dns", "pppoeUser", "pppoePass", "vlan"}},
      {"/network/lan", {"interface", "ip", "netmask", "dhcpStart", "dhcpEnd"}},
      {"/network/hotspot", {"ssid", "password", "channel", "hidden"}},
      {"/bandwidth", {"globalDownKbps", "globalUpKbps", "defaultUpKbps", "defaultDownKbps"}},
      {"/coinslot",
       {"gpioPin", "relayPin", "pulseValue", "debounceMs", "timeoutSecs", "esp32Enabled", "esp32Token"}},
      {"/portal",
       {"title", "background", "logo", "showRates", "showVoucher", "showDataRates", "billingMode", "announcement",
        "redirectUrl", "theme"}},
      {"/portal/theme",
       {"template", "accent", "accentHover", "background", "backgroundCard", "text", "textMuted", "textHeading",
        "border", "coinScreenTitle", "coinScreenSubtitle", "backgroundImage", "holdMusic"}},
      {"/admin", {"username", "password", "secret", "allowFrom"}},
      {"/cloud", {"supabaseUrl", "supabaseAnonKey", "machineUuid", "accountKey"}},
      {"/remoteAccess", {"enabled", "serverEndpoint", "serverPublicKey", "assignedIp"}},
      {"/pppoe",
       {"enabled", "interface", "acName", "serviceName", "ipPoolStart", "ipPoolEnd", "localIP", "dns",
        "marketSpeed"}},
      {"/pppoe/marketSpeed", {"enabled", "timeoutSeconds", "pollIntervalSecs", "speedTestServers"}},
      {"/radius", {"enabled", "sharedSecret", "authPort", "acctPort", "coaPort"}},
      {"/snmp", {"enabled", "community", "port", "allowFrom"}},
      {"/portPriority", {"enabled", "gamePorts"}},
      {"/eloading", {"enabled", "ecpayMerchantId", "ecpayApiKey", "ecpayApiSecret", "ecpayBaseUrl"}},
      {"/spinWheel", {"enabled", "dailySpins", "pointsPerSpin"}},
      {"/metrics", {"token"}},
      {"/update", {"serverUrl"}},
  };
  for (const auto& [pointer, keys] : order) {
    const Json& obj = saved.at(Json::json_pointer(pointer));
    std::vector<std::string> got;
    // Json is ordered_json, which keeps keys in the order they were read. The default
    // nlohmann::json would sort them by name and hide the order in the file.
    for (const auto& [k, v] : obj.items()) got.push_back(k);
    EXPECT_EQ(got, keys) << "at " << (pointer.empty() ? "/" : pointer);
  }
  EXPECT_EQ(saved["coinslot"]["pulseValue"], 0.25);
  // Whole numbers must be written without a fraction: 100000.0 would parse as a floating-point
  // value and fail this check.
  EXPECT_TRUE(saved["bandwidth"]["globalDownKbps"].is_number_integer());
}

}  // namespace
}  // namespace zz
