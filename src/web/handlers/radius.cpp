#include "web/handlers/radius.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"
#include "subscribers/radius_service.h"
#include "web/handlers/service_switch.h"
#include "web/reply.h"

namespace zz::web {
namespace {

using ordered = nlohmann::ordered_json;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;

// The whole text as a decimal integer, or nullopt.
std::optional<std::int64_t> integerParam(const Request& req, std::string_view key) {
  const std::string text = req.queryParam(key);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so "20x" is caught by comparing the end
  // pointer, and a number too large by ec. "-5" does parse; range checks are left to the caller.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

void RadiusHandler::RADIUSStatus(Request&, Response& res) {
  if (!radius_) return writeJSON(res, 200, ordered{{"available", false}, {"enabled", false}, {"running", false}});
  bool enabled;
  {
    std::shared_lock lock(cfg_.mutex());
    enabled = cfg_.RADIUS.Enabled;
  }
  // "enabled" is the setting and "running" comes from the service, so the two can differ, for
  // example after a failed start.
  const auto stats = radius_->GetStats();
  writeJSON(res, 200,
            ordered{{"available", true},
                    {"enabled", enabled},
                    {"running", stats.Running},
                    {"authSuccess", stats.AuthSuccess},
                    {"authReject", stats.AuthReject},
                    {"acctRecords", stats.AcctRecords}});
}

void RadiusHandler::RADIUSToggle(Request& req, Response& res) {
  if (!radius_) return writeError(res, 503, "RADIUS not available");
  switchService(req, res, cfg_, cfg_.RADIUS.Enabled, "RADIUS", [this] { return radius_->Start(); },
                [this] { radius_->Stop(); });
}

void RadiusHandler::ListRADIUSAccounting(Request& req, Response& res) {
  std::int64_t limit = integerParam(req, "limit").value_or(kDefaultLimit);
  // A limit out of range falls back to the default instead of being clamped: 500 gives 50, not
  // 200.
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  std::int64_t offset = integerParam(req, "offset").value_or(0);
  if (offset < 0) offset = 0;

  // Counts all stored records, not just the page, so a client can work out how many pages there
  // are.
  auto total = db::count<db::RadiusAcctRecord>(db_);
  if (!total)
    return serverError(res, "failed to count accounting records", "admin: failed to count RADIUS accounting",
                       {{"error", total.error()}});
  // A batch of records shares one timestamp; the row id keeps it newest first.
  auto rows = db::findAll<db::RadiusAcctRecord>(db_, {.orderBy = "timestamp DESC, id DESC", .limit = limit, .offset = offset});
  if (!rows)
    return serverError(res, "failed to list accounting records", "admin: failed to list RADIUS accounting",
                       {{"error", rows.error()}});
  db::Json records = db::Json::array();
  for (const auto& r : *rows) records.push_back(r);
  // The limit and offset returned are those actually used, after the fallbacks above.
  writeJSON(res, 200, ordered{{"records", std::move(records)}, {"total", *total}, {"limit", limit}, {"offset", offset}});
}

}  // namespace zz::web
