#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/db/database.h"
#include "core/error.h"
#include "core/sliding_window.h"
#include "core/time.h"
#include "host/http_client.h"
#include "web/http.h"
#include "web/kept_answer.h"

namespace zz::web {

class TokenEpochs;

// Operator login, password change and recovery through the cloud, and the dashboard's
// account table. Guesses are limited per peer (an IPv4 address, an IPv6 /64) and in total, in
// memory; a restart forgets them. Changing or resetting the password ends every token issued
// before (through `epochs`, when given).
class AdminAuthHandler {
 public:
  static constexpr int kMaxLoginFailures = 5;
  static constexpr std::chrono::minutes kLoginWindow{5};
  // From all peers together within kLoginWindow: past it every peer waits, so that many
  // addresses are no more guesses than one.
  static constexpr int kMaxGlobalLoginFailures = 20;
  static constexpr int kMaxResetRequests = 3;
  static constexpr std::chrono::minutes kResetRequestWindow{15};
  static constexpr int kMaxResetFailures = 5;
  static constexpr std::chrono::seconds kCloudTimeout{15};

  // The cloud is reached through http.
  AdminAuthHandler(db::Database& db, Config& cfg, TokenEpochs* epochs = nullptr,
                   const Clock& clock = SystemClock::instance(), host::HttpClient& http = host::systemHttpClient());

  // POST /api/admin/login {"password"} -> {"token"}
  void Login(Request& req, Response& res);
  // POST /api/admin/forgot-password: asks the cloud to mail a reset link.
  void ForgotPassword(Request& req, Response& res);
  // POST /api/admin/reset-password {"token", "newPassword"}
  void ResetPassword(Request& req, Response& res);
  // POST /api/admin/change-password {"current", "new"}
  void ChangePassword(Request& req, Response& res);

  void ListAdminAccounts(Request& req, Response& res);
  void CreateAdminAccount(Request& req, Response& res);
  void UpdateAdminAccount(Request& req, Response& res);
  void DeleteAdminAccount(Request& req, Response& res);

 private:
  // True when this failure used up the token's tries (the count starts again from 0).
  bool recordResetFailure();
  void clearResetFailures();
  void clearResetToken();
  // After the password changed: tokens issued before stop working.
  void endEarlierTokens();

  db::Database& db_;
  Config& cfg_;
  const Clock& clock_;
  host::HttpClient& http_;

  TokenEpochs* epochs_;
  SlidingWindowLimiter loginFailures_;  // per peer key
  SlidingWindowLimiter allLoginFailures_;  // one key for every peer
  SlidingWindowLimiter resetRequests_;  // per peer key
  std::mutex resetFailureMu_;
  int resetFailures_ = 0;  // guarded by resetFailureMu_
  KeptAnswer accountsAnswer_{db_};  // the account list, which dashboards ask for often
};

}  // namespace zz::web
