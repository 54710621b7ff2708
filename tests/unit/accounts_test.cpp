/*
 * Checks the admin login, password and sub-account handlers by calling them directly, without a
 * router or socket. The fixture builds a migrated temporary database, a clock that moves only when
 * a test advances it, and a cloud client that answers from memory. Tests alter the configuration
 * after the handler exists and expect the next call to see the new values. A request passes
 * through a shared helper that makes up its peer address, and the test then compares the status,
 * the body, the stored settings or rows, and the captured log. Because the limits depend on time
 * and peer, the order of calls and clock steps within a test matters.
 */
#include "web/handlers/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/db/migrate.h"
#include "core/db/orm.h"
#include "core/db/settings.h"
#include "fakes/fake_http.h"
#include "fakes/test_support.h"
#include "host/tokens.h"
#include "web/password.h"
#include "web/token_epochs.h"

namespace zz::web {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kSecret = "signing-key-for-tests";
const std::string kBootstrap = "bootstrap-Pw-1";
// Two distinct peers: failures from the first must not lock out the second.
const std::string kHost = "10.0.0.10";
const std::string kOtherHost = "10.0.0.11";
const std::string kResetToken = "reset-token-Zq81";

// A handler on a fresh database, a fake clock and a fake cloud. Every test ends by checking
// that no log line carried a password or token it used.
class AdminAuthTest : public ::testing::Test {
 protected:
  // Nothing can be read from the database before the migration has created its tables, and the
  // handler comes last because it takes the database, configuration, epochs, clock and cloud.
  // GoogleTest's ASSERT macros do not compile in a constructor, so the migration is checked with
  // EXPECT.
  AdminAuthTest() {
    db = std::move(db::OpenDatabase(dir.file("test.db")).value());
    EXPECT_TRUE(db::autoMigrate(*db).has_value());
    db->setClock(clock);
    cfg.Admin.Secret = kSecret;
    cfg.Cloud.SupabaseURL = "https://cloud.example";
    cfg.Cloud.SupabaseAnonKey = "anon-key-1";
    cfg.Cloud.MachineUUID = "machine-uuid-1";
    cfg.Cloud.AccountKey = "account-key-1";
    cfg.Network.LAN.IP = "10.0.0.1";
    cfg.Machine.Name = "Lobby Gateway";
    epochs = std::make_unique<TokenEpochs>(*db);
    // The reply carries a hash of the reset token, not the token itself, so tests that need a
    // usable token store their own through storeResetToken.
    cloud.fallback(host::HttpReply{200, R"({"ok":true,"email_hint":"o***@example.com",
      "token_hash":"$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234","expires_at":"2030-01-01T00:00:00Z"})"});
    handler = std::make_unique<AdminAuthHandler>(*db, cfg, epochs.get(), clock, cloud);
  }

  // The destructor body runs before the members are destroyed, so the captured lines and the list
  // of secrets are still there. It runs after the test body, even when an ASSERT ended that body
  // early.
  ~AdminAuthTest() override {
    for (const auto& line : logs.lines())
      for (const auto& secret : secrets) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret))) << "leaked " << secret;
  }

  using Method = void (AdminAuthHandler::*)(Request&, Response&);

  // Each call comes from a new source port, the first being 40001, so a limit that holds across
  // calls must be keyed on the host alone. An IPv6 host has to be passed in brackets, because the
  // port is appended after a colon.
  Response call(Method method, const std::string& body, const std::string& host = kHost, const std::string& id = "") {
    Request req;
    req.body = body;
    req.peer = host + ":" + std::to_string(40000 + ++port);
    req.params["id"] = id;
    Response res;
    (handler.get()->*method)(req, res);
    return res;
  }

  Response login(const std::string& password, const std::string& host = kHost) {
    return call(&AdminAuthHandler::Login, json{{"password", password}}.dump(), host);
  }

  // A key that was never stored reads as an empty string, the same as one stored blank. Tests that
  // must tell the two apart, or need the category, look up the row itself.
  std::string setting(const std::string& key) { return db::GetSetting(*db, key).value(); }

  // Stores a reset token the way a successful forgot-password call does.
  void storeResetToken(std::chrono::nanoseconds validFor) {
    // Only the hash is stored, as with a token from the cloud. A failing ASSERT in this helper
    // returns from the helper, not from the calling test.
    ASSERT_TRUE(db::SetSetting(*db, "password_reset_token", HashPassword(kResetToken).value(), "auth"));
    // The expiry is counted from the fake clock, so a test reaches it by advancing that clock
    // rather than by waiting.
    ASSERT_TRUE(db::SetSetting(*db, "password_reset_expires", formatRFC3339(clock.now() + validFor), "auth"));
  }

  Response reset(const std::string& token, const std::string& newPassword) {
    return call(&AdminAuthHandler::ResetPassword, json{{"token", token}, {"newPassword", newPassword}}.dump());
  }

  // Members are destroyed in reverse order: the handler goes before the epochs object whose raw
  // pointer it was given, and the directory outlives the database file opened in it.
  test::TempDir dir;
  test::LogCapture logs;
  FakeClock clock;
  std::unique_ptr<db::Database> db;
  Config cfg;
  std::unique_ptr<TokenEpochs> epochs;
  test::FakeHttpClient cloud;
  std::unique_ptr<AdminAuthHandler> handler;
  // Matched as substrings of whole log lines, so an entry must be distinctive; a password such as
  // "x" would match harmless text. A test that brings in another password appends it here.
  std::vector<std::string> secrets = {kBootstrap, kResetToken, "new-pass-77", "acct-pass-1", "wrong-pw", "account-key-1",
                                      "anon-key-1"};
  int port = 0;
};

// Parsing throws on a body that is not JSON, which fails the test at once.
json body(const Response& res) { return json::parse(res.body); }

TEST_F(AdminAuthTest, NoPasswordAnywhereSendsTheOperatorToSetup) {
  // Seven tries go past the limit of five failures; if they counted, the sixth would answer 429
  // instead of 401.
  for (int i = 0; i < 7; ++i) {  // never counted as failures
    auto res = login("anything");
    ASSERT_EQ(res.status, 401u);
    EXPECT_EQ(res.body,
              "{\"error\":\"no password configured — please complete the setup wizard first\",\"redirect\":\"/setup\"}\n");
  }
}

TEST_F(AdminAuthTest, BootstrapPasswordIsConvertedOnFirstLogin) {
  cfg.Admin.Password = kBootstrap;
  EXPECT_EQ(login("wrong-pw").body, "{\"error\":\"invalid password\"}\n");
  // A wrong password must not trigger the conversion; the hash appears only after the configured
  // password has been matched.
  EXPECT_EQ(setting("admin_password_hash"), "");

  auto res = login(kBootstrap);
  ASSERT_EQ(res.status, 200u) << res.body;
  auto claims = host::VerifyToken(body(res)["token"], kSecret);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["sub"], "admin");

  // The category tells how the hash came to be stored: "system" for this conversion, "auth" when a
  // reset or a change writes it.
  auto row = db::findByKey<db::Settings>(*db, "admin_password_hash").value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Category, "system");
  EXPECT_TRUE(CheckPassword(kBootstrap, row->Value));
  EXPECT_TRUE(logs.has("INFO", "admin: auto-hashed plaintext config password to bcrypt"));
  EXPECT_TRUE(logs.has("WARN", "admin: login via plaintext config password — set a proper password via the setup wizard"));
  EXPECT_TRUE(logs.has("INFO", "admin: login successful"));

  // From now on only the stored hash counts.
  cfg.Admin.Password = "another-config-pw";
  // The configuration now holds a different password, yet the old one still logs in, because it is
  // the one that was hashed.
  EXPECT_EQ(login(kBootstrap).status, 200u);
  EXPECT_EQ(login("another-config-pw").status, 401u);
  secrets.push_back("another-config-pw");
}

TEST_F(AdminAuthTest, FiveFailuresLockTheHostForFiveMinutes) {
  cfg.Admin.Password = kBootstrap;
  ASSERT_EQ(login(kBootstrap).status, 200u);  // now hashed
  // With the clock at 0 when the loop starts, the failures fall at 0, 1, 2, 3 and 4 seconds, and
  // the loop leaves the clock at 5 seconds.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login("wrong-pw").status, 401u);
    clock.advance(1s);
  }
  auto res = login(kBootstrap);  // the right password, other source ports: still locked
  EXPECT_EQ(res.status, 429u);
  EXPECT_EQ(res.body, "{\"error\":\"too many login attempts, please try again later\"}\n");
  EXPECT_EQ(call(&AdminAuthHandler::Login, "not json").status, 429u);  // the body is not even read
  EXPECT_EQ(login(kBootstrap, kOtherHost).status, 200u);

  // Exactly five minutes after the first failure it no longer counts.
  clock.advance(5min - 5s);
  // The clock now stands at exactly 300 seconds, so the failure at 0 drops out and four remain,
  // one below the limit. The two tries answered 429 at 5 seconds cannot have counted, or six would
  // remain and this login would be refused.
  EXPECT_EQ(login(kBootstrap).status, 200u);
}

// Every address of an IPv6 /64 is one peer; and all peers together have a budget, past which
// everyone waits: many addresses give no more guesses than a few.
TEST_F(AdminAuthTest, GuessesCountPerIPv6SlashSixtyFourAndInTotal) {
  cfg.Admin.Password = kBootstrap;
  ASSERT_EQ(login(kBootstrap).status, 200u);
  // The addresses ::1 to ::5 differ only in the lower 64 bits, so together they use up the five
  // failures of one peer.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login("wrong-pw", "[2001:db8:1:2::" + std::to_string(i) + "]").status, 401u);
  EXPECT_EQ(login(kBootstrap, "[2001:db8:1:2:ffff::9]").status, 429u);
  EXPECT_EQ(login(kBootstrap, "[::ffff:10.0.0.10]").status, 200u);  // an IPv4 peer as a mapped address
  EXPECT_EQ(login(kBootstrap, "[2001:db8:1:3::1]").status, 200u);    // the next /64

  // 15 more failures, one per /64, make 20 in five minutes: now every peer waits.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(login("wrong-pw", "[2001:db8:2:" + std::to_string(i) + "::1]").status, 401u);
  // None of these peers has failed in this test, so only the shared budget can explain the
  // refusal. The successful logins in between did not give any of it back.
  for (const std::string peer : {std::string("10.0.0.99"), std::string("[2001:db8:9::1]"), kOtherHost}) {
    auto res = login(kBootstrap, peer);
    EXPECT_EQ(res.status, 429u) << peer;
    EXPECT_EQ(res.body, "{\"error\":\"too many login attempts, please try again later\"}\n");
  }
  // The clock has not moved since the first failure, so one step of five minutes ages out all 20
  // together.
  clock.advance(5min);
  EXPECT_EQ(login(kBootstrap, kOtherHost).status, 200u);
}

// Changing or resetting the password ends every token issued before, also across a restart;
// tokens issued after carry the new epoch.
TEST_F(AdminAuthTest, PasswordChangesEndEarlierTokens) {
  cfg.Admin.Password = kBootstrap;
  // Verifies the signature and unpacks the claims, so that the epoch check can be tried on them
  // separately.
  auto claimsOf = [&](const Response& res) { return host::VerifyToken(body(res)["token"], kSecret).value(); };
  const json before = claimsOf(login(kBootstrap));
  EXPECT_TRUE(epochs->accepts(before));
  // A token without an epoch counts as belonging to the first one. The same claims are refused
  // after the password change below, which shows that the missing epoch decides and not the
  // subject.
  EXPECT_TRUE(epochs->accepts(json{{"sub", "admin"}, {"iat", 1}, {"exp", 2}}));  // no epoch: the first

  ASSERT_EQ(call(&AdminAuthHandler::ChangePassword, json{{"current", kBootstrap}, {"new", "new-pass-77"}}.dump()).status,
            200u);
  EXPECT_FALSE(epochs->accepts(before));
  EXPECT_FALSE(epochs->accepts(json{{"sub", "admin"}, {"iat", 1}, {"exp", 2}}));
  const json after = claimsOf(login("new-pass-77"));
  EXPECT_EQ(after["epoch"], 1);
  EXPECT_TRUE(epochs->accepts(after));
  // A second TokenEpochs on the same database stands in for a restarted process: it has no memory
  // of the change and must find the epoch in storage.
  EXPECT_TRUE(TokenEpochs(*db).accepts(after));  // a restart reads the same epoch
  EXPECT_FALSE(TokenEpochs(*db).accepts(before));

  storeResetToken(1h);
  ASSERT_EQ(reset(kResetToken, "reset-pass-8").status, 200u);
  secrets.push_back("reset-pass-8");
  // This token was good after the change, so its refusal here comes from the reset alone.
  EXPECT_FALSE(epochs->accepts(after));
  EXPECT_TRUE(epochs->accepts(claimsOf(login("reset-pass-8"))));
  // A failed change leaves the tokens alone.
  const json current = claimsOf(login("reset-pass-8"));
  EXPECT_EQ(call(&AdminAuthHandler::ChangePassword, json{{"current", "wrong-pw"}, {"new", "x"}}.dump()).status, 401u);
  EXPECT_TRUE(epochs->accepts(current));
  // Claims that are not this system's: a negative or textual epoch, another subject's epoch.
  EXPECT_FALSE(epochs->accepts(json{{"sub", "admin"}, {"epoch", "2"}}));
  EXPECT_FALSE(epochs->accepts(json{{"sub", "admin"}, {"epoch", -1}}));
  EXPECT_FALSE(epochs->accepts(json{{"sub", "alice"}, {"epoch", 2}}));
}

// The clock stands still, so all eight failures lie within one window. Without the clearing, the
// first failure of the second loop would be the fifth and the next try would answer 429 instead of
// 401.
TEST_F(AdminAuthTest, SuccessfulLoginClearsTheHostsFailures) {
  cfg.Admin.Password = kBootstrap;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("wrong-pw").status, 401u);
  EXPECT_EQ(login(kBootstrap).status, 200u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("wrong-pw").status, 401u);
  EXPECT_EQ(login(kBootstrap).status, 200u);
}

TEST_F(AdminAuthTest, UnreadableBodiesAreRefused) {
  struct Case {
    Method method;
    std::string wrongType;  // a known key holding a value of another type
  };
  const std::vector<Case> cases = {
      {&AdminAuthHandler::Login, R"({"password":5})"},
      {&AdminAuthHandler::ResetPassword, R"({"token":"t","newPassword":123456})"},
      {&AdminAuthHandler::ChangePassword, R"({"current":true,"new":"x"})"},
      {&AdminAuthHandler::CreateAdminAccount, R"({"username":"bob","password":"123456","role":[]})"},
  };
  for (const auto& c : cases) {
    // An array and a bare string are valid JSON but not objects, so they must be refused just like
    // empty or cut-off text.
    for (const std::string& bad : {std::string(""), std::string("{"), std::string("[1]"), std::string("\"pw\""), c.wrongType}) {
      auto res = call(c.method, bad);
      EXPECT_EQ(res.status, 400u) << bad;
      EXPECT_EQ(res.body, "{\"error\":\"invalid request body\"}\n") << bad;
    }
  }
  Request tooLarge;
  tooLarge.body = R"({"password":"x"})";
  // The body itself is well formed, so the 400 can only come from the flag.
  tooLarge.bodyTooLarge = true;
  Response res;
  handler->Login(tooLarge, res);
  EXPECT_EQ(res.status, 400u);
  // The wrongly typed role came with an acceptable username and password; the request must be
  // refused before a row is written.
  EXPECT_EQ(db::count<db::AdminAccount>(*db).value(), 0);
}

TEST_F(AdminAuthTest, ForgotPasswordAsksTheCloudAndStoresTheToken) {
  // An empty body is enough here, since what is sent to the cloud comes from the configuration.
  auto res = call(&AdminAuthHandler::ForgotPassword, "");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.body,
            "{\"message\":\"A password reset link has been sent to your email.\",\"email_hint\":\"o***@example.com\"}\n");

  const auto calls = cloud.requests();
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://cloud.example/functions/v1/forgot-password");
  EXPECT_EQ(sent.timeout, 15s);
  EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "application/json"}, {"Authorization", "Bearer anon-key-1"}}));
  // Compared as text, so the order of the keys matters as well as their values. The reset link is
  // built on the gateway's LAN address.
  EXPECT_EQ(sent.body,
            R"({"machine_uuid":"machine-uuid-1","account_key":"account-key-1",)"
            R"("reset_base_url":"http://10.0.0.1/admin/reset-password","machine_name":"Lobby Gateway"})");

  auto token = db::findByKey<db::Settings>(*db, "password_reset_token").value();
  ASSERT_TRUE(token.has_value());
  // The hash is stored just as the cloud sent it; hashing it again would make the mailed token
  // fail the later comparison.
  EXPECT_EQ(token->Value, "$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  EXPECT_EQ(token->Category, "auth");
  EXPECT_EQ(setting("password_reset_expires"), "2030-01-01T00:00:00Z");
  EXPECT_TRUE(logs.has("INFO", "admin: password reset email sent via cloud"));
}

TEST_F(AdminAuthTest, ForgotPasswordCountsEveryRequestPerHost) {
  cfg.Cloud.SupabaseURL = "";  // refused requests count too
  // The requests fall at 0, 1 and 2 minutes and use up the allowance of three, although each one
  // is refused with 400.
  for (int i = 0; i < 3; ++i) {
    auto res = call(&AdminAuthHandler::ForgotPassword, "");
    EXPECT_EQ(res.status, 400u);
    EXPECT_THAT(body(res)["error"].get<std::string>(), HasSubstr("linked to its ZovadiDo Cloud account"));
    clock.advance(1min);
  }
  cfg.Cloud.SupabaseURL = "https://cloud.example";
  auto res = call(&AdminAuthHandler::ForgotPassword, "");
  EXPECT_EQ(res.status, 429u);
  EXPECT_EQ(res.body, "{\"error\":\"Too many reset requests. Please try again later.\"}\n");
  EXPECT_EQ(call(&AdminAuthHandler::ForgotPassword, "", kOtherHost).status, 200u);

  // The refused fourth did not count: once the first ages out, one more passes, then the limit holds.
  clock.advance(15min - 3min);
  // At 15 minutes the request from minute 0 has aged out and those from 1 and 2 remain, so this
  // one is the third and the next is refused. Had the refused request at 3 minutes counted, three
  // would remain and this call would fail too.
  EXPECT_EQ(call(&AdminAuthHandler::ForgotPassword, "").status, 200u);
  EXPECT_EQ(call(&AdminAuthHandler::ForgotPassword, "").status, 429u);

  cfg.Cloud.AccountKey = "";
  // A host not used before is needed: kHost is at its limit and would answer 429 before the
  // missing account key could show.
  EXPECT_EQ(call(&AdminAuthHandler::ForgotPassword, "", "10.0.0.12").status, 400u);
  // One request from kOtherHost and one from kHost after the wait; those answered 400 or 429 did
  // not reach the cloud.
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_F(AdminAuthTest, ForgotPasswordCloudFailures) {
  struct Case {
    Result<host::HttpReply> reply;
    unsigned status;
    std::string body;
    std::string log;
  };
  // The cases run from no reply at all, through a reply that is not JSON and one whose "ok" is
  // text instead of a boolean, to a readable refusal. Only the last passes the cloud's own message
  // on, as a 400, whatever status the cloud used.
  const std::vector<Case> cases = {
      {fail("Post \"https://cloud.example/functions/v1/forgot-password\": Timeout was reached"), 502,
       "{\"error\":\"Could not reach ZovadiDo Cloud. Check your internet connection.\"}\n",
       "admin: forgot-password cloud request failed"},
      {host::HttpReply{502, "<html>bad gateway</html>"}, 502, "{\"error\":\"Invalid response from cloud\"}\n",
       "admin: failed to parse forgot-password response"},
      {host::HttpReply{200, R"({"ok":"true"})"}, 502, "{\"error\":\"Invalid response from cloud\"}\n",
       "admin: failed to parse forgot-password response"},
      {host::HttpReply{404, R"({"ok":false,"error":"No account is linked to this device"})"}, 400,
       "{\"error\":\"No account is linked to this device\"}\n", "admin: forgot-password cloud error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    cloud.fallback(c.reply);
    // Each case uses its own host, because four requests from a single one would run into the
    // limit of three.
    auto res = call(&AdminAuthHandler::ForgotPassword, "", "10.0.1." + std::to_string(++n));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.body);
    EXPECT_THAT(logs.matching(c.log), ::testing::Not(IsEmpty())) << c.log;
    EXPECT_EQ(setting("password_reset_token"), "");
  }

  // The blank makes the URL unusable, so the failure comes while the request is being built and is
  // answered as an internal error, not as an unreachable cloud.
  cfg.Cloud.SupabaseURL = "https://bad host";
  auto res = call(&AdminAuthHandler::ForgotPassword, "", "10.0.2.1");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "{\"error\":\"internal error\"}\n");
  EXPECT_TRUE(logs.has("ERROR", "admin: failed to create forgot-password request"));
}

TEST_F(AdminAuthTest, ResetWithTheRightTokenSetsThePassword) {
  // No password is configured or stored at this point, so the reset also covers setting the very
  // first one.
  storeResetToken(1h);
  auto res = reset(kResetToken, "new-pass-77");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.body, "{\"success\":\"true\"}\n");
  EXPECT_EQ(setting("password_reset_token"), "");
  EXPECT_EQ(setting("password_reset_expires"), "");
  EXPECT_EQ(db::findByKey<db::Settings>(*db, "admin_password_hash").value()->Category, "auth");
  EXPECT_EQ(login("new-pass-77").status, 200u);
  EXPECT_TRUE(logs.has("INFO", "admin: password reset via email token"));

  // Used once, gone.
  EXPECT_EQ(reset(kResetToken, "new-pass-77").body, "{\"error\":\"invalid or expired reset token\"}\n");
}

TEST_F(AdminAuthTest, ResetRefusesIncompleteRequests) {
  storeResetToken(1h);
  struct Case {
    std::string token, password, error;
  };
  for (const auto& c : std::vector<Case>{{"", "new-pass-77", "token and new password are required"},
                                         {kResetToken, "", "token and new password are required"},
                                         {kResetToken, "12345", "password must be at least 6 characters"}}) {
    auto res = reset(c.token, c.password);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(body(res)["error"], c.error);
  }
  // The first round leaves the token in place without an expiry; the second blanks the token as
  // well. Either way the right token must be refused with the same general message.
  for (const char* key : {"password_reset_expires", "password_reset_token"}) {
    ASSERT_TRUE(db::SetSetting(*db, key, "", "auth"));
    EXPECT_EQ(body(reset(kResetToken, "new-pass-77"))["error"], "invalid or expired reset token") << key;
  }
}

TEST_F(AdminAuthTest, FiveWrongTokensInvalidateTheResetToken) {
  storeResetToken(1h);
  // Four failures stay one below the limit, so the stored token must survive them; the fifth, sent
  // below, removes both the token and its expiry.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(body(reset("guess-" + std::to_string(i), "new-pass-77"))["error"],
                                        "invalid or expired reset token");
  EXPECT_NE(setting("password_reset_token"), "");
  EXPECT_FALSE(logs.has("WARN", "admin: reset token invalidated after 5 failed attempts"));

  EXPECT_EQ(reset("guess-5", "new-pass-77").status, 400u);
  EXPECT_EQ(setting("password_reset_token"), "");
  EXPECT_EQ(setting("password_reset_expires"), "");
  EXPECT_TRUE(logs.has("WARN", "admin: reset token invalidated after 5 failed attempts"));
  EXPECT_EQ(body(reset(kResetToken, "new-pass-77"))["error"], "invalid or expired reset token");

  // The count started again: a new token survives four wrong tries and then works.
  storeResetToken(1h);
  // If the earlier five failures were still counted, the first wrong try here would already remove
  // the new token and the right one would be refused.
  for (int i = 0; i < 4; ++i) reset("guess", "new-pass-77");
  EXPECT_EQ(reset(kResetToken, "new-pass-77").status, 200u);
}

TEST_F(AdminAuthTest, ExpiredOrUnreadableExpiryRemovesTheToken) {
  storeResetToken(10min);
  clock.advance(10min);
  EXPECT_EQ(reset(kResetToken, "new-pass-77").status, 200u) << "valid up to and including the expiry";

  // The successful reset used up the first token, so the case one nanosecond past the expiry needs
  // a new one.
  storeResetToken(10min);
  clock.advance(10min + 1ns);
  auto res = reset(kResetToken, "new-pass-77");
  EXPECT_EQ(res.body, "{\"error\":\"reset token has expired\"}\n");
  EXPECT_EQ(setting("password_reset_token"), "");

  storeResetToken(1h);
  // An expiry that cannot be read is treated as passed, even for the right token an hour before
  // its time, and both settings are cleared.
  ASSERT_TRUE(db::SetSetting(*db, "password_reset_expires", "tomorrow", "auth"));
  EXPECT_EQ(body(reset(kResetToken, "new-pass-77"))["error"], "reset token has expired");
  EXPECT_EQ(setting("password_reset_expires"), "");
}

TEST_F(AdminAuthTest, ChangePassword) {
  auto change = [&](const std::string& current, const std::string& next) {
    return call(&AdminAuthHandler::ChangePassword, json{{"current", current}, {"new", next}}.dump());
  };
  // No password exists yet, and both fields are empty: the check for a new password comes before
  // the current one is compared.
  EXPECT_EQ(change("", "").body, "{\"error\":\"new password is required\"}\n");

  cfg.Admin.Password = kBootstrap;
  // Until a hash is stored, the configured password is the one that must be given as current.
  EXPECT_EQ(change("", "x").body, "{\"error\":\"current password is incorrect\"}\n");
  EXPECT_EQ(change(kBootstrap, "x").body, "{\"success\":\"true\"}\n");  // no minimum length here
  EXPECT_EQ(db::findByKey<db::Settings>(*db, "admin_password_hash").value()->Category, "auth");
  EXPECT_TRUE(logs.has("INFO", "admin: password changed"));

  // The configuration still holds this password, but the change above stored the hash of "x", and
  // from then on only the hash counts.
  EXPECT_EQ(change(kBootstrap, "new-pass-77").status, 401u);
  EXPECT_EQ(change("x", "new-pass-77").status, 200u);
  EXPECT_EQ(login("new-pass-77").status, 200u);
  EXPECT_EQ(login(kBootstrap).status, 401u);
}

TEST_F(AdminAuthTest, DatabaseFailuresAnswer500) {
  db->close();
  cfg.Admin.Password = kBootstrap;
  struct Case {
    Method method;
    std::string body, id, error, log;
  };
  // The bodies and ids are acceptable in themselves, so that the closed database is what produces
  // the 500. The client gets a general message, while the log names the operation that failed.
  const std::vector<Case> cases = {
      {&AdminAuthHandler::Login, R"({"password":"x"})", "", "internal error", "admin: failed to read password setting"},
      {&AdminAuthHandler::ListAdminAccounts, "", "", "failed to list accounts", "admin: failed to list accounts"},
      {&AdminAuthHandler::CreateAdminAccount, R"({"username":"bob","password":"acct-pass-1"})", "",
       "failed to create account", "admin: failed to create account"},
      {&AdminAuthHandler::UpdateAdminAccount, R"({"role":"admin"})", "1", "failed to update account",
       "admin: failed to update account"},
      {&AdminAuthHandler::DeleteAdminAccount, "", "1", "failed to delete account", "admin: failed to delete account"},
      {&AdminAuthHandler::ChangePassword, R"({"current":"bootstrap-Pw-1","new":"new-pass-77"})", "",
       "failed to save password", "admin: failed to save password"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.body, kHost, c.id);
    EXPECT_EQ(res.status, 500u) << c.log;
    EXPECT_EQ(body(res)["error"], c.error);
    EXPECT_TRUE(logs.has("ERROR", c.log)) << c.log;
  }
}

// Inherits the whole fixture, including the final check of the log, and adds short forms for the
// sub-account calls.
class AccountsTest : public AdminAuthTest {
 protected:
  Response create(const json& account) { return call(&AdminAuthHandler::CreateAdminAccount, account.dump()); }
  Response update(const std::string& id, const std::string& body) {
    return call(&AdminAuthHandler::UpdateAdminAccount, body, kHost, id);
  }
  // The outer value() unwraps the query result and the inner one the optional row. A missing row
  // therefore throws and fails the test instead of handing back an empty account.
  db::AdminAccount row(std::int64_t id) { return db::findByKey<db::AdminAccount>(*db, id).value().value(); }
};

TEST_F(AccountsTest, CreateTrimsDefaultsAndHidesTheHash) {
  auto res = create({{"username", "  alice\t"}, {"password", "acct-pass-1"}});
  ASSERT_EQ(res.status, 201u) << res.body;
  auto j = body(res);
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["role"], "viewer");
  EXPECT_EQ(j["isActive"], true);
  EXPECT_FALSE(j.contains("password"));
  EXPECT_THAT(res.body, ::testing::Not(HasSubstr("$2b$")));
  EXPECT_TRUE(CheckPassword("acct-pass-1", row(j["id"]).Password));
  EXPECT_TRUE(logs.has("INFO", "admin: sub-account created"));

  res = create({{"username", "alice"}, {"password", "acct-pass-1"}, {"role", "admin"}});
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body, "{\"error\":\"username already exists\"}\n");

  // These are the limits themselves: 64 characters is the longest username and six the shortest
  // password accepted. One step beyond either is refused in the validation test below.
  EXPECT_EQ(create({{"username", std::string(64, 'u')}, {"password", "123456"}, {"role", "editor"}}).status, 201u);
}

TEST_F(AccountsTest, CreateValidatesInOrder) {
  struct Case {
    json account;
    std::string error;
  };
  // Most cases break a later rule too, so the message shows which check runs first: username, then
  // password, then role. For example, a blank username with an empty password must report the
  // username. The last case shows that role names are case-sensitive.
  const std::vector<Case> cases = {
      {{{"password", "acct-pass-1"}}, "username is required"},
      {{{"username", " \t "}, {"password", ""}}, "username is required"},
      {{{"username", std::string(65, 'u')}, {"password", ""}}, "username must be at most 64 characters"},
      {{{"username", "bob"}, {"role", "nobody"}}, "password is required"},
      {{{"username", "bob"}, {"password", "12345"}, {"role", "nobody"}}, "password must be at least 6 characters"},
      {{{"username", "bob"}, {"password", "123456"}, {"role", "Admin"}}, "role must be admin, editor, or viewer"},
  };
  for (const auto& c : cases) {
    auto res = create(c.account);
    EXPECT_EQ(res.status, 400u) << c.account.dump();
    EXPECT_EQ(body(res)["error"], c.error) << c.account.dump();
  }
  EXPECT_EQ(db::count<db::AdminAccount>(*db).value(), 0);
}

TEST_F(AccountsTest, ListNewestFirstWithoutHashes) {
  // With no accounts the answer must be an empty array, not null.
  EXPECT_EQ(call(&AdminAuthHandler::ListAdminAccounts, "").body, "[]\n");
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_EQ(create({{"username", name}, {"password", "acct-pass-1"}}).status, 201u);
    // The database takes its time from this clock; without the step the three accounts would share
    // one creation time and newest first would not settle their order.
    clock.advance(1s);
  }
  auto res = call(&AdminAuthHandler::ListAdminAccounts, "");
  ASSERT_EQ(res.status, 200u);
  auto list = body(res);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["username"], "third");
  EXPECT_EQ(list[2]["username"], "first");
  for (const auto& a : list) EXPECT_FALSE(a.contains("password"));
}

TEST_F(AccountsTest, UpdateChangesOnlyTheGivenFields) {
  auto alice = body(create({{"username", "alice"}, {"password", "acct-pass-1"}}))["id"].get<std::int64_t>();
  ASSERT_EQ(create({{"username", "bob"}, {"password", "acct-pass-1"}}).status, 201u);
  const std::string id = std::to_string(alice);
  const std::string oldHash = row(alice).Password;

  auto res = update(id, R"({"role":"editor","isActive":false,"username":" alice2 "})");
  ASSERT_EQ(res.status, 200u) << res.body;
  auto j = body(res);
  EXPECT_EQ(j["username"], "alice2");
  EXPECT_EQ(j["role"], "editor");
  EXPECT_EQ(j["isActive"], false);
  EXPECT_FALSE(j.contains("password"));
  EXPECT_EQ(row(alice).Password, oldHash);
  EXPECT_TRUE(logs.has("INFO", "admin: sub-account updated"));

  // A null role counts as not given: the password changes while the role stays "editor".
  EXPECT_EQ(update(id, R"({"password":"new-pass-77","role":null})").status, 200u);
  EXPECT_TRUE(CheckPassword("new-pass-77", row(alice).Password));
  EXPECT_EQ(row(alice).Role, "editor");

  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  // A null field is ignored, but an empty string counts as given and is validated, so a null role
  // yields "no fields to update" and an empty role yields the role error.
  const std::vector<Case> cases = {
      {"{}", 400, "no fields to update"},
      {R"({"role":null})", 400, "no fields to update"},
      {R"({"password":""})", 400, "password must be at least 6 characters"},
      {R"({"username":"  "})", 400, "username must be 1-64 characters"},
      {json{{"username", std::string(65, 'u')}}.dump(), 400, "username must be 1-64 characters"},
      {R"({"role":""})", 400, "role must be admin, editor, or viewer"},
      {R"({"isActive":"yes"})", 400, "invalid request body"},
      {R"({"username":"bob"})", 409, "username already exists"},
  };
  for (const auto& c : cases) {
    res = update(id, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(body(res)["error"], c.error) << c.body;
  }
  // None of the refused updates may leave a partial change behind.
  EXPECT_EQ(row(alice).Username, "alice2");

  // For an existing account "{}" would answer 400, so the 404 shows the order of the two checks.
  res = update("999", "{}");  // the row is looked for before the body is read
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "{\"error\":\"account not found\"}\n");
}

TEST_F(AccountsTest, DeleteIsIdempotent) {
  auto id = body(create({{"username", "alice"}, {"password", "acct-pass-1"}}))["id"].get<std::int64_t>();
  // The second round finds no row and must answer exactly like the first.
  for (int i = 0; i < 2; ++i) {
    auto res = call(&AdminAuthHandler::DeleteAdminAccount, "", kHost, std::to_string(id));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "{\"success\":\"true\"}\n");
  }
  EXPECT_EQ(db::count<db::AdminAccount>(*db).value(), 0);
  EXPECT_TRUE(logs.has("INFO", "admin: sub-account deleted"));
}

TEST_F(AccountsTest, IdMustBeAnUnsignedDecimalNumber) {
  ASSERT_EQ(create({{"username", "alice"}, {"password", "acct-pass-1"}}).status, 201u);
  // The forms include signs, blanks, hexadecimal and a fraction, which lenient number parsing
  // might let through. The last value, about 1.0e20, is larger than an unsigned 64-bit integer can
  // hold, about 1.8e19.
  for (const char* bad : {"-1", "1a", "", " 1", "+1", "0x1", "1.0", "99999999999999999999"}) {
    for (Method m : {&AdminAuthHandler::UpdateAdminAccount, &AdminAuthHandler::DeleteAdminAccount}) {
      auto res = call(m, R"({"role":"admin"})", kHost, bad);
      EXPECT_EQ(res.status, 400u) << "'" << bad << "'";
      EXPECT_EQ(res.body, "{\"error\":\"invalid ID\"}\n");
    }
  }
  EXPECT_EQ(db::count<db::AdminAccount>(*db).value(), 1);
  // Leading zeros are allowed and the number is read as decimal, so "001" finds account 1, the
  // first row of the fresh database.
  EXPECT_EQ(update("001", R"({"role":"admin"})").status, 200u);
}

}  // namespace
}  // namespace zz::web
