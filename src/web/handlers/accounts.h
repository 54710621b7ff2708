#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/db/database.h"
#include "core/error.h"
#include "core/time.h"
#include "host/http_client.h"
#include "web/http.h"

namespace zz::web {

// Operator login, password change and recovery through the cloud, and the dashboard's
// account table. Guesses are limited per peer host in memory; a restart forgets them.
class AdminAuthHandler {
 public:
  // How the cloud is reached; tests put a fake here.
  using CloudPost = std::function<Result<host::HttpReply>(
      const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
      const std::string& body, std::chrono::milliseconds timeout)>;

  static constexpr int kMaxLoginFailures = 5;
  static constexpr std::chrono::minutes kLoginWindow{5};
  static constexpr int kMaxResetRequests = 3;
  static constexpr std::chrono::minutes kResetRequestWindow{15};
  static constexpr int kMaxResetFailures = 5;
  static constexpr std::chrono::seconds kCloudTimeout{15};

  AdminAuthHandler(db::Database& db, Config& cfg, const Clock& clock = SystemClock::instance(),
                   CloudPost post = host::PostJSON);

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
  // Times of recent events per peer host.
  using HostTimes = std::map<std::string, std::vector<Time>>;

  bool checkLoginRateLimit(const std::string& host);
  void recordLoginFailure(const std::string& host);
  void clearLoginAttempts(const std::string& host);
  bool checkResetRateLimit(const std::string& host);
  void recordResetAttempt(const std::string& host);
  // True when this failure used up the token's tries (the count starts again from 0).
  bool recordResetFailure();
  void clearResetFailures();
  void clearResetToken();

  db::Database& db_;
  Config& cfg_;
  const Clock& clock_;
  CloudPost post_;

  std::mutex loginMu_;
  HostTimes loginFailures_;  // guarded by loginMu_
  std::mutex resetRequestMu_;
  HostTimes resetRequests_;  // guarded by resetRequestMu_
  std::mutex resetFailureMu_;
  int resetFailures_ = 0;  // guarded by resetFailureMu_
};

}  // namespace zz::web
