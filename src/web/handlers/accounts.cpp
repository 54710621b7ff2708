/*
 * Answers the admin requests for login, password reset and change, and the management of
 * sub-accounts. The admin password lives as a hash in the settings; the configured one serves only
 * until such a hash exists. A reset takes two requests: ForgotPassword has the cloud send a link
 * and stores the token's hash and expiry, and ResetPassword checks the token against them. Both
 * ways of replacing the password save the new hash first and then advance the token epoch that
 * Login writes into its tokens. Config values are read under the config's shared lock, while
 * failure counts have their own guards.
 */
#include "web/handlers/accounts.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/db/settings.h"
#include "core/log.h"
#include "core/text.h"
#include "host/tokens.h"
#include "web/json_body.h"
#include "web/limits.h"
#include "web/middleware.h"
#include "web/password.h"
#include "web/reply.h"
#include "web/token_epochs.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPasswordHashKey = "admin_password_hash";
// The reset token's hash and its expiry belong together: ResetPassword refuses when either is
// missing, and clearResetToken removes both.
constexpr std::string_view kResetTokenKey = "password_reset_token";
constexpr std::string_view kResetExpiresKey = "password_reset_expires";
// Both limits are compared with std::string sizes, so they count bytes: a two-byte UTF-8 letter
// counts twice.
constexpr std::size_t kMinPasswordBytes = 6;
constexpr std::size_t kMaxUsernameBytes = 64;

// The match is exact and case-sensitive, so "Admin" is refused.
bool isValidRole(std::string_view role) { return role == "admin" || role == "editor" || role == "viewer"; }

// The cloud's answer to a forgot-password request.
struct CloudReply {
  // Starts false, so a reply that lacks "ok", or is just null, is treated as a refusal by the
  // cloud.
  bool ok = false;
  std::string emailHint;
  std::string tokenHash;
  std::string expiresAt;
  std::string error;
};

// Decodes like a typed decoder would: unknown keys are ignored, absent or null keys keep
// their zero value, a key of the wrong type fails.
std::optional<CloudReply> parseCloudReply(const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing out of
  // the request handler.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  CloudReply out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  // Returns false only for a value of the wrong type; an absent or null key leaves the field empty
  // and counts as success.
  auto readText = [&j](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.ok = it->get<bool>();
  }
  if (!readText("email_hint", out.emailHint) || !readText("token_hash", out.tokenHash) ||
      !readText("expires_at", out.expiresAt) || !readText("error", out.error))
    return std::nullopt;
  return out;
}

void writeAccount(Response& res, unsigned status, const db::AdminAccount& account) {
  db::Json j = account;  // the hash has no JSON key
  writeJSON(res, status, j);
}

}  // namespace

AdminAuthHandler::AdminAuthHandler(db::Database& db, Config& cfg, TokenEpochs* epochs, const Clock& clock,
                                   host::HttpClient& http)
    : db_(db),
      cfg_(cfg),
      clock_(clock),
      http_(http),
      epochs_(epochs),
      loginFailures_(kMaxLoginFailures, kLoginWindow, clock),
      allLoginFailures_(kMaxGlobalLoginFailures, kLoginWindow, clock),
      resetRequests_(kMaxResetRequests, kResetRequestWindow, clock) {}

// Returns true when this failure reaches the limit, telling the caller to drop the token. The
// count then restarts: with a limit of 5, four calls return false, the fifth returns true and the
// sixth counts as the first again. The lock keeps simultaneous failures from being lost.
bool AdminAuthHandler::recordResetFailure() {
  std::scoped_lock lock(resetFailureMu_);
  if (++resetFailures_ < kMaxResetFailures) return false;
  resetFailures_ = 0;
  return true;
}

void AdminAuthHandler::clearResetFailures() {
  std::scoped_lock lock(resetFailureMu_);
  resetFailures_ = 0;
}

void AdminAuthHandler::clearResetToken() {
  // One statement removes both rows, so a failure cannot leave just one of them behind.
  auto r = db_.exec("DELETE FROM settings WHERE key IN (?, ?)", {kResetTokenKey, kResetExpiresKey});
  // A token left behind could be used again; say so.
  if (!r) log::def().error("admin: failed to clear reset token", {{"error", r.error()}});
}

// Login puts the current epoch into each token it issues, so advancing it leaves earlier tokens
// with an outdated number. Call this after the new hash is saved; without an epoch store it does
// nothing.
void AdminAuthHandler::endEarlierTokens() {
  if (!epochs_) return;
  // The password is changed already; a token that outlives it is logged, not hidden.
  if (auto r = epochs_->advance("admin"); !r)
    log::def().error("admin: failed to end earlier tokens", {{"error", r.error()}});
}

// Checks the limits, then the password against the stored hash or, while there is none, the
// configured password, and answers with a token for "admin".
void AdminAuthHandler::Login(Request& req, Response& res) {
  const std::string host = PeerKey(peerHost(req.peer));
  // Tested before the body is read and before any costly hash check. The second limiter uses one
  // key for all hosts, so guesses spread over many addresses still add up.
  if (loginFailures_.limited(host) || allLoginFailures_.limited(""))
    return writeError(res, 429, "too many login attempts, please try again later");
  // Only a wrong password goes through here; a malformed body or a gateway with no password yet is
  // not counted as a failed login.
  auto failed = [&] {
    loginFailures_.record(host);
    allLoginFailures_.record("");
    writeError(res, 401, "invalid password");
  };

  JsonBody body(req);
  const std::string password = body.text("password").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");

  auto stored = db::GetSetting(db_, kPasswordHashKey);
  // A failed read must stop here. Treated as "no hash stored", it would let the configured
  // password in although another one has been set.
  if (!stored)
    return serverError(res, "internal error", "admin: failed to read password setting", {{"error", stored.error()}});

  if (!stored->empty()) {
    if (!CheckPassword(password, *stored)) return failed();
  } else {
    std::string bootstrap;
    {
      // Copied out so that the lock is not held during the slow hashing and the database write
      // below.
      std::shared_lock lock(cfg_.mutex());
      bootstrap = cfg_.Admin.Password;
    }
    if (bootstrap.empty()) {
      return writeJSON(
          res, 401,
          ojson{{"error", "no password configured — please complete the setup wizard first"}, {"redirect", "/setup"}});
    }
    // Compares in constant time, so the duration does not tell how much of a guess was right.
    if (!constantTimeEquals(password, bootstrap)) return failed();
    // The first login with the configured password moves it into the settings as a hash.
    if (auto hash = HashPassword(password); !hash) {
      // Failing to hash or save does not refuse the login, since the password was right. No hash
      // is stored then, so the next login takes this branch and tries again.
      log::def().error("admin: failed to hash password", {{"error", hash.error()}});
    } else if (auto saved = db::SetSetting(db_, kPasswordHashKey, *hash, "system"); !saved) {
      log::def().error("admin: failed to save password", {{"error", saved.error()}});
    } else {
      log::def().info("admin: auto-hashed plaintext config password to bcrypt");
    }
    log::def().warn("admin: login via plaintext config password — set a proper password via the setup wizard");
  }

  // Only this host's failures are forgotten; the count shared by all hosts stays, so a successful
  // login does not reopen the way for others.
  loginFailures_.clear(host);

  std::string secret;
  {
    std::shared_lock lock(cfg_.mutex());
    secret = cfg_.Admin.Secret;
  }
  // Without an epoch store the claim is still written, as 0.
  const nlohmann::json epoch = {{TokenEpochs::kClaim, epochs_ ? epochs_->current("admin") : 0}};
  auto token = host::GenerateToken("admin", secret, std::chrono::system_clock::now(), epoch);
  if (!token)
    return serverError(res, "failed to generate token", "admin: failed to generate token", {{"error", token.error()}});
  log::def().info("admin: login successful");
  writeJSON(res, 200, ojson{{"token", *token}});
}

// Asks the cloud to mail a reset link and keeps what is needed to check it later. Nothing is
// stored until the cloud has answered with ok, so a failed request leaves an earlier token as it
// was.
void AdminAuthHandler::ForgotPassword(Request& req, Response& res) {
  const std::string host = PeerKey(peerHost(req.peer));
  if (resetRequests_.limited(host)) return writeError(res, 429, "Too many reset requests. Please try again later.");
  // Recorded before the outcome is known, so requests that fail further down use up the allowance
  // too.
  resetRequests_.record(host);

  std::string baseURL, anonKey, machineUUID, accountKey, lanIP, machineName;
  {
    // One lock gives a consistent set of values, and it is released before the cloud call; held
    // across that, it would block config writers for as long as the cloud takes to answer.
    std::shared_lock lock(cfg_.mutex());
    baseURL = cfg_.Cloud.SupabaseURL;
    anonKey = cfg_.Cloud.SupabaseAnonKey;
    machineUUID = cfg_.Cloud.MachineUUID;
    accountKey = cfg_.Cloud.AccountKey;
    lanIP = cfg_.Network.LAN.IP;
    machineName = cfg_.Machine.Name;
  }
  if (baseURL.empty() || accountKey.empty())
    return writeError(res, 400, "password reset requires this device to be linked to its ZovadiDo Cloud account");

  const ojson request = {
      {"machine_uuid", machineUUID},
      {"account_key", accountKey},
      {"reset_base_url", "http://" + lanIP + "/admin/reset-password"},
      {"machine_name", machineName},
  };
  // Bytes that are not UTF-8 go out as U+FFFD rather than failing the request.
  const std::string payload = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const std::string url = baseURL + "/functions/v1/forgot-password";
  if (!host::IsValidURL(url))
    return serverError(res, "internal error", "admin: failed to create forgot-password request",
                       {{"error", "invalid URL " + text::quote(url)}});
  auto reply = http_.post(url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + anonKey}}, payload,
                          kCloudTimeout);
  if (!reply) {
    log::def().error("admin: forgot-password cloud request failed", {{"error", reply.error()}});
    return writeError(res, 502, "Could not reach ZovadiDo Cloud. Check your internet connection.");
  }

  // The HTTP status is not looked at; the body alone decides. A body that does not decode gives
  // 502, a decoded one with ok false gives 400 with the cloud's own error text.
  auto cloud = parseCloudReply(reply->body);
  if (!cloud) {
    log::def().error("admin: failed to parse forgot-password response", {{"body", reply->body}});
    return writeError(res, 502, "Invalid response from cloud");
  }
  if (!cloud->ok) {
    log::def().warn("admin: forgot-password cloud error", {{"error", cloud->error}});
    return writeError(res, 400, cloud->error);
  }

  // Overwrites the hash of an earlier request, so only the token of the latest link can match.
  if (auto r = db::SetSetting(db_, kResetTokenKey, cloud->tokenHash, "auth"); !r)
    return serverError(res, "internal error", "admin: failed to store reset token", {{"error", r.error()}});
  if (auto r = db::SetSetting(db_, kResetExpiresKey, cloud->expiresAt, "auth"); !r)
    return serverError(res, "internal error", "admin: failed to store reset expiry", {{"error", r.error()}});

  log::def().info("admin: password reset email sent via cloud", {{"emailHint", cloud->emailHint}});
  writeJSON(res, 200,
            ojson{{"message", "A password reset link has been sent to your email."}, {"email_hint", cloud->emailHint}});
}

// Sets a new password for the holder of a mailed token. The checks run from cheap to costly:
// fields, stored token, expiry, and last the hash comparison.
void AdminAuthHandler::ResetPassword(Request& req, Response& res) {
  JsonBody body(req);
  const std::string token = body.text("token").value_or("");
  const std::string newPassword = body.text("newPassword").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (token.empty() || newPassword.empty()) return writeError(res, 400, "token and new password are required");
  if (newPassword.size() < kMinPasswordBytes) return writeError(res, 400, "password must be at least 6 characters");

  auto storedHash = db::GetSetting(db_, kResetTokenKey);
  auto expires = db::GetSetting(db_, kResetExpiresKey);
  // Read errors and missing or empty values get the same answer as a wrong token, so the reply
  // does not reveal whether a reset is pending.
  if (!storedHash || !expires || storedHash->empty() || expires->empty())
    return writeError(res, 400, "invalid or expired reset token");

  auto expiry = parseRFC3339(*expires);
  // An expiry that cannot be parsed counts as expired, so a damaged value never makes a token last
  // forever. At the exact expiry instant the token is still accepted.
  if (!expiry || clock_.now() > *expiry) {
    clearResetToken();
    return writeError(res, 400, "reset token has expired");
  }

  // Only a hash of the token is kept, in the format CheckPassword reads, so the token cannot be
  // read back from the settings.
  if (!CheckPassword(token, *storedHash)) {
    // Repeated wrong guesses cost the token itself, whichever hosts they come from; after that a
    // new link has to be requested.
    if (recordResetFailure()) {
      clearResetToken();
      log::def().warn("admin: reset token invalidated after 5 failed attempts");
    }
    return writeError(res, 400, "invalid or expired reset token");
  }
  clearResetFailures();

  // Until the new hash is saved the token stays valid, so after an error here or in the save the
  // same link can be tried again.
  auto hash = HashPassword(newPassword);
  if (!hash)
    return serverError(res, "failed to hash password", "admin: failed to hash new password", {{"error", hash.error()}});
  if (auto r = db::SetSetting(db_, kPasswordHashKey, *hash, "auth"); !r)
    return serverError(res, "failed to save password", "admin: failed to save new password", {{"error", r.error()}});
  // The order matters: the password is in place before older tokens are ended, and the reset token
  // goes last, which makes the link good for one successful reset.
  endEarlierTokens();
  clearResetToken();
  log::def().info("admin: password reset via email token");
  writeSuccess(res);
}

// Replaces the admin password for a caller who knows the current one. Earlier tokens are ended
// afterwards, and that includes the one of whoever made the change.
void AdminAuthHandler::ChangePassword(Request& req, Response& res) {
  JsonBody body(req);
  const std::string current = body.text("current").value_or("");
  const std::string next = body.text("new").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");
  if (next.empty()) return writeError(res, 400, "new password is required");

  auto stored = db::GetSetting(db_, kPasswordHashKey);
  const std::string hash = stored ? *stored : std::string();
  bool matches;
  if (!hash.empty()) {
    matches = CheckPassword(current, hash);
  } else {
    std::shared_lock lock(cfg_.mutex());
    matches = constantTimeEquals(current, cfg_.Admin.Password);
  }
  if (!matches) return writeError(res, 401, "current password is incorrect");

  auto newHash = HashPassword(next);
  if (!newHash)
    return serverError(res, "failed to hash password", "admin: failed to hash password", {{"error", newHash.error()}});
  if (auto r = db::SetSetting(db_, kPasswordHashKey, *newHash, "auth"); !r)
    return serverError(res, "failed to save password", "admin: failed to save password", {{"error", r.error()}});
  endEarlierTokens();
  log::def().info("admin: password changed");
  writeSuccess(res);
}

void AdminAuthHandler::ListAdminAccounts(Request& req, Response& res) {
  accountsAnswer_.respond(req, res, [&] {
    auto rows = db::findAll<db::AdminAccount>(db_, {.orderBy = "created_at DESC"});
    if (!rows)
      return serverError(res, "failed to list accounts", "admin: failed to list accounts", {{"error", rows.error()}});
    writeJSONText(res, 200, db::recordsJson(*rows));
  });
}

// Creates an active sub-account and returns it with status 201. The inputs are all checked before
// the password is hashed, so a bad request does not pay for the hashing.
void AdminAuthHandler::CreateAdminAccount(Request& req, Response& res) {
  JsonBody body(req);
  const std::string rawUsername = body.text("username").value_or("");
  const std::string password = body.text("password").value_or("");
  std::string role = body.text("role").value_or("");
  if (!body.ok()) return writeError(res, 400, "invalid request body");

  // Trimmed before the checks and stored that way: " ann " becomes "ann", and a name of blanks is
  // refused as empty.
  const std::string username(text::trimSpace(rawUsername));
  if (username.empty()) return writeError(res, 400, "username is required");
  if (username.size() > kMaxUsernameBytes) return writeError(res, 400, "username must be at most 64 characters");
  if (password.empty()) return writeError(res, 400, "password is required");
  if (password.size() < kMinPasswordBytes) return writeError(res, 400, "password must be at least 6 characters");
  // An absent or empty role becomes viewer before the check, so broader rights have to be asked
  // for by name.
  if (role.empty()) role = "viewer";
  if (!isValidRole(role)) return writeError(res, 400, "role must be admin, editor, or viewer");

  auto hash = HashPassword(password);
  if (!hash)
    return serverError(res, "failed to create account", "admin: failed to hash password", {{"error", hash.error()}});

  db::AdminAccount account;
  account.Username = username;
  account.Password = *hash;
  account.Role = role;
  account.IsActive = true;
  if (auto r = db::insert(db_, account); !r) {
    // Uniqueness is left to the database instead of a lookup beforehand, so of two simultaneous
    // requests for one name, one gets the 409.
    if (db::isUniqueViolation(r.error())) return writeError(res, 409, "username already exists");
    return serverError(res, "failed to create account", "admin: failed to create account", {{"error", r.error()}});
  }
  log::def().info("admin: sub-account created",
                  {{"id", account.ID}, {"username", account.Username}, {"role", account.Role}});
  writeAccount(res, 201, account);
}

// Changes only the fields the body carries. Each is checked before the single UPDATE runs, so one
// bad field leaves the whole account unchanged.
void AdminAuthHandler::UpdateAdminAccount(Request& req, Response& res) {
  auto id = parseID(req.param("id"));
  if (!id) return writeError(res, 400, "invalid ID");

  auto found = db::findByKey<db::AdminAccount>(db_, *id);
  if (!found)
    return serverError(res, "failed to update account", "admin: failed to update account", {{"error", found.error()}});
  if (!*found) return writeError(res, 404, "account not found");

  JsonBody body(req);
  // These stay optionals because absent and empty differ: without "username" the name is kept,
  // while an empty one is refused.
  const auto username = body.text("username");
  const auto password = body.text("password");
  const auto role = body.text("role");
  const auto isActive = body.flag("isActive");
  if (!body.ok()) return writeError(res, 400, "invalid request body");

  std::string sets;
  db::Params params;
  // Adds a column and its value together, keeping placeholders and parameters in the same order. A
  // body with role and isActive gives "role = ?, is_active = ?". The column names are literals
  // from this method; request data goes in as bound values only.
  auto change = [&](const char* column, db::Value value) {
    if (!sets.empty()) sets += ", ";
    sets += std::string(column) + " = ?";
    params.push_back(std::move(value));
  };

  if (username) {
    const std::string trimmed(text::trimSpace(*username));
    if (trimmed.empty() || trimmed.size() > kMaxUsernameBytes)
      return writeError(res, 400, "username must be 1-64 characters");
    change("username", trimmed);
  }
  if (password) {
    if (password->size() < kMinPasswordBytes) return writeError(res, 400, "password must be at least 6 characters");
    auto hash = HashPassword(*password);
    if (!hash)
      return serverError(res, "failed to hash password", "admin: failed to hash password", {{"error", hash.error()}});
    change("password", *hash);
  }
  if (role) {
    if (!isValidRole(*role)) return writeError(res, 400, "role must be admin, editor, or viewer");
    change("role", *role);
  }
  if (isActive) change("is_active", *isActive);
  // Without this an empty body would produce an UPDATE with nothing after SET, which is not valid
  // SQL.
  if (sets.empty()) return writeError(res, 400, "no fields to update");

  // Has to come after the last change() call, because the placeholder in WHERE is the final one.
  params.push_back(*id);
  if (auto r = db_.exec("UPDATE admin_accounts SET " + sets + " WHERE id = ?", params); !r) {
    if (db::isUniqueViolation(r.error())) return writeError(res, 409, "username already exists");
    return serverError(res, "failed to update account", "admin: failed to update account", {{"error", r.error()}});
  }

  // Read again so that the answer shows the row as the database now holds it, not the copy fetched
  // before the update.
  auto reloaded = db::findByKey<db::AdminAccount>(db_, *id);
  if (!reloaded)
    return serverError(res, "failed to update account", "admin: failed to update account",
                       {{"error", reloaded.error()}});
  if (!*reloaded) return writeError(res, 404, "account not found");  // deleted meanwhile
  log::def().info("admin: sub-account updated", {{"id", *id}});
  writeAccount(res, 200, **reloaded);
}

void AdminAuthHandler::DeleteAdminAccount(Request& req, Response& res) {
  auto id = parseID(req.param("id"));
  if (!id) return writeError(res, 400, "invalid ID");
  // Only an error changes the answer; whether a row with this ID was there is not checked.
  if (auto r = db::deleteByKey<db::AdminAccount>(db_, *id); !r)
    return serverError(res, "failed to delete account", "admin: failed to delete account", {{"error", r.error()}});
  log::def().info("admin: sub-account deleted", {{"id", *id}});
  writeSuccess(res);
}

}  // namespace zz::web
