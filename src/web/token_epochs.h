#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/db/database.h"
#include "core/error.h"

namespace zz::web {

// Every admin token carries the epoch of its subject's credentials when it was issued (claim
// "epoch"; a token without one has epoch 0). Changing or resetting the subject's password
// advances the epoch, and a token is accepted only while its epoch is the current one: every
// token issued before the change stops working, at once and after a restart. A counter rather
// than a time, because a board without a clock may restart in the past.
//
// The epochs live in the settings table ("token_epoch:<subject>", category "auth") and are read
// once at construction; from then on in memory, since the token layer runs where nothing may
// block. Safe to share between threads.
class TokenEpochs {
 public:
  static constexpr const char* kClaim = "epoch";

  explicit TokenEpochs(db::Database& db);

  std::uint64_t current(const std::string& subject) const;
  // Stores the next epoch of `subject` and returns it; the old one stays in force on failure.
  Result<std::uint64_t> advance(const std::string& subject);
  // The claims' epoch is the current one of their "sub".
  bool accepts(const nlohmann::json& claims) const;
  // Called with the subject after each advance, for what holds on to tokens checked before it
  // (open websockets). Set once at wiring, before any advance.
  void onAdvance(std::function<void(const std::string&)> fn) { onAdvance_ = std::move(fn); }

 private:
  db::Database& db_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::uint64_t> epochs_;  // guarded by mu_
  std::mutex advanceMu_;                                   // one advance at a time
  std::function<void(const std::string&)> onAdvance_;
};

}  // namespace zz::web
