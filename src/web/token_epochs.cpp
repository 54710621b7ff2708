/*
 * Answers token checks from an in-memory map, which the constructor fills from the settings rows
 * and advance() updates. Data flows one way after that: an advance goes to the database, then to
 * the map, then to the callback. accepts() reads through current(), so it takes only a shared
 * lock.
 */
#include "web/token_epochs.h"

#include <charconv>

#include "core/db/settings.h"
#include "core/log.h"

namespace zz::web {

namespace {

constexpr std::string_view kKeyPrefix = "token_epoch:";

// The whole text must be a number that fits: "12" gives 12, while "12x", "-1" or an overflow gives
// 0.
std::uint64_t parseEpoch(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

TokenEpochs::TokenEpochs(db::Database& db) : db_(db) {
  auto rows = db_.query("SELECT key, value FROM settings WHERE substr(key, 1, ?) = ?",
                        {static_cast<std::int64_t>(kKeyPrefix.size()), std::string(kKeyPrefix)});
  if (!rows) {
    // Tokens of every epoch but 0 would then be refused: the operator logs in again.
    log::def().error("admin: failed to read token epochs", {{"error", rows.error()}});
    return;
  }
  for (const auto& row : *rows) {
    const std::string key = row[0].asText();
    epochs_[key.substr(kKeyPrefix.size())] = parseEpoch(row[1].asText());
  }
}

std::uint64_t TokenEpochs::current(const std::string& subject) const {
  std::shared_lock lock(mu_);
  auto it = epochs_.find(subject);
  return it == epochs_.end() ? 0 : it->second;
}

Result<std::uint64_t> TokenEpochs::advance(const std::string& subject) {
  // Held from the read to the callback, so two advances cannot both turn 4 into 5. mu_ is left
  // free during the database write, so readers do not wait for it.
  std::scoped_lock serial(advanceMu_);
  const std::uint64_t next = current(subject) + 1;
  if (auto r = db::SetSetting(db_, std::string(kKeyPrefix) + subject, std::to_string(next), "auth"); !r)
    return fail(r.error());
  {
    std::unique_lock lock(mu_);
    epochs_[subject] = next;
  }
  // mu_ is released by now, so the callback may call current() or accepts(); calling advance()
  // from it would deadlock on advanceMu_.
  if (onAdvance_) onAdvance_(subject);
  return next;
}

bool TokenEpochs::accepts(const nlohmann::json& claims) const {
  if (!claims.is_object()) return false;
  std::string subject;
  if (auto it = claims.find("sub"); it != claims.end() && it->is_string()) subject = it->get<std::string>();
  std::uint64_t epoch = 0;
  if (auto it = claims.find(kClaim); it != claims.end()) {
    if (!it->is_number_unsigned()) return false;
    epoch = it->get<std::uint64_t>();
  }
  return epoch == current(subject);
}

}  // namespace zz::web
