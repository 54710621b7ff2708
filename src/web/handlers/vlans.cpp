#include "web/handlers/vlans.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "core/db/records.h"
#include "subscribers/vlan_service.h"
#include "web/json_body.h"

namespace zz::web {
namespace {

void fail(Response& res, unsigned status, const std::string& message) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = encodeJSON(nlohmann::ordered_json{{"error", message}}) + "\n";
}

void succeed(Response& res, unsigned status, const nlohmann::ordered_json& value) {
  res.status = status;
  res.body = encodeJSON(value) + "\n";
}

std::optional<std::int64_t> pathID(const Request& req) {
  auto id = parseID(req.param("id"));
  if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(*id);
}

// Reads the body over `base`, the way a typed decoder fills a record: absent keys keep the
// base's values, unknown keys are ignored, a value of the wrong type spoils the whole body.
std::optional<db::VLAN> decodeVLAN(const Request& req, db::VLAN base) {
  auto body = req.jsonBody();
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  if (body->is_null()) return base;
  try {
    db::recordFromJson(db::tableOf<db::VLAN>(), &base, db::Json(*body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return base;
}

}  // namespace

void VLANHandler::ListVLANs(Request&, Response& res) {
  if (!vlans_) return fail(res, 503, "VLAN service not available");
  auto rows = vlans_->ListVLANs();
  if (!rows) return fail(res, 500, rows.error().message());
  auto out = nlohmann::ordered_json::array();
  for (const auto& v : *rows) out.push_back(v);
  succeed(res, 200, out);
}

void VLANHandler::CreateVLAN(Request& req, Response& res) {
  if (!vlans_) return fail(res, 503, "VLAN service not available");
  // Left-out flags take their column defaults (enabled, captive portal, isolated: on).
  auto vlan = decodeVLAN(req, db::VLAN{});
  if (!vlan) return fail(res, 400, "invalid request body");
  vlan->CreatedAt = {};
  vlan->UpdatedAt = {};
  auto created = vlans_->CreateVLAN(std::move(*vlan));
  if (!created) return fail(res, 400, created.error().message());
  succeed(res, 201, *created);
}

void VLANHandler::UpdateVLAN(Request& req, Response& res) {
  if (!vlans_) return fail(res, 503, "VLAN service not available");
  auto id = pathID(req);
  if (!id) return fail(res, 400, "invalid VLAN ID");
  // Every column is replaced: what the request leaves out is stored empty or off.
  db::VLAN zero;
  zero.Enabled = zero.CaptivePortal = zero.Isolated = false;
  auto vlan = decodeVLAN(req, zero);
  if (!vlan) return fail(res, 400, "invalid request body");
  auto saved = vlans_->UpdateVLAN(*id, std::move(*vlan));
  if (!saved) return fail(res, 400, saved.error().message());
  succeed(res, 200, *saved);
}

void VLANHandler::DeleteVLAN(Request& req, Response& res) {
  if (!vlans_) return fail(res, 503, "VLAN service not available");
  auto id = pathID(req);
  if (!id) return fail(res, 400, "invalid VLAN ID");
  if (auto r = vlans_->DeleteVLAN(*id); !r) return fail(res, 500, r.error().message());
  res.status = 204;
  res.body.clear();
}

}  // namespace zz::web
