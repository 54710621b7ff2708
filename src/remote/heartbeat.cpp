#include "remote/heartbeat.h"

#include <mutex>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/tokens.h"

namespace zz::remote {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kBodyQuoteChars = 100;

// At most n characters (UTF-8 code points) of s, never cutting one in half.
std::string firstChars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so they are not counted. With n = 2, "aéb"
    // is cut at index 3, where the third character starts.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return s.substr(0, i);
  }
  return s;
}

// The cloud's answer. Missing or null keys read as empty; a key of the wrong type fails.
struct CloudReply {
  bool ok = false;
  std::string wgIP, serverEndpoint, serverPublicKey, error;
};

Result<CloudReply> decodeReply(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracket says nothing to people.
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return fail(what);
  }
  // Valid JSON such as [] gets past the parser; refusing it here names its type instead of letting
  // it read as an object without keys.
  if (!j.is_object()) return fail(std::string("cannot decode ") + j.type_name() + " as an object");
  CloudReply r;
  auto text = [&](const char* key, std::string& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(std::string("cannot decode ") + it->type_name() + " as string in \"" + key + "\"");
    out = it->get<std::string>();
    return {};
  };
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(std::string("cannot decode ") + it->type_name() + " as bool in \"ok\"");
    r.ok = it->get<bool>();
  }
  for (auto [key, out] : {std::pair{"wg_ip", &r.wgIP}, std::pair{"server_endpoint", &r.serverEndpoint},
                          std::pair{"server_public_key", &r.serverPublicKey}, std::pair{"error", &r.error}})
    if (auto res = text(key, *out); !res) return fail(res.error());
  return r;
}

std::string trimmedFile(const std::string& path) {
  auto content = text::readFile(path);
  return content ? std::string(text::trimSpace(*content)) : std::string();
}

// "/etc/zz/id" gives "/etc/zz", "/id" gives "/" and a bare "id" gives ".", so the result can
// always be passed on as a directory.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HeartbeatService::HeartbeatService(Config& cfg, host::HttpClient& http, HeartbeatOptions options)
    : cfg_(cfg),
      http_(http),
      options_(std::move(options)),
      loop_({.name = "heartbeat", .period = options_.period}, [this](std::stop_token stop) { SendHeartbeat(stop); }) {}

HeartbeatService::~HeartbeatService() { Stop(); }

void HeartbeatService::SetVersion(std::string version) {
  std::scoped_lock lock(mu_);
  version_ = std::move(version);
}

void HeartbeatService::SetHardwareInfo(std::string model, std::string osVersion) {
  std::scoped_lock lock(mu_);
  hardware_ = std::move(model);
  osVersion_ = std::move(osVersion);
}

void HeartbeatService::SetWireGuardPublicKey(std::string key) {
  std::scoped_lock lock(mu_);
  wgPublicKey_ = std::move(key);
}

// Both functions are replaced under one lock and copied under one lock, so a heartbeat never pairs
// the assign function of one call with the running check of another.
void HeartbeatService::SetWireGuardCallback(AssignFn assign, RunningFn running) {
  std::scoped_lock lock(mu_);
  onWgAssigned_ = std::move(assign);
  wgRunningFn_ = std::move(running);
}

void HeartbeatService::SetHealthFn(HealthFn fn) {
  std::scoped_lock lock(mu_);
  healthFn_ = std::move(fn);
}

// While a request is under way, the count already includes it but ok and message still describe an
// earlier round.
remote::HeartbeatDiag HeartbeatService::HeartbeatDiag() const {
  std::shared_lock lock(mu_);
  return diag_;
}

void HeartbeatService::StartHeartbeat() {
  {
    std::shared_lock lock(cfg_.mutex());
    // Without a cloud address the loop is not started, so an address configured later needs
    // another call.
    if (cfg_.Cloud.SupabaseURL.empty()) return;
  }
  loop_.Start();
  loop_.Trigger();
}

void HeartbeatService::Stop() noexcept { loop_.Stop(); }

// Tries the configured identity, then the service's own file, then the system's; a blank file
// counts as absent. Failing all three, it generates one and writes it to the first file, where
// later calls find it and the cloud keeps seeing the same machine.
std::string HeartbeatService::MachineID() {
  {
    std::shared_lock lock(cfg_.mutex());
    if (!cfg_.Cloud.MachineUUID.empty()) return cfg_.Cloud.MachineUUID;
  }
  if (auto id = trimmedFile(options_.machineIDFile); !id.empty()) return id;
  if (auto id = trimmedFile(options_.systemMachineIDFile); !id.empty()) return id;

  std::string id = host::GenerateUUID();
  log::def().info("heartbeat: generated machine identity", {{"id", id}});
  auto saved = files::mkdirAll(dirOf(options_.machineIDFile), 0755);
  if (saved) saved = files::writeFileAtomic(options_.machineIDFile, id + "\n", 0644);
  // Still sent this time; the next heartbeat tries to keep one again.
  if (!saved) log::def().warn("heartbeat: save machine identity", {{"path", options_.machineIDFile}, {"error", saved.error()}});
  return id;
}

ojson HeartbeatService::buildBody() {
  std::string version, hardware, osVersion, wgKey;
  HealthFn health;
  {
    std::shared_lock lock(mu_);
    version = version_;
    hardware = hardware_;
    osVersion = osVersion_;
    wgKey = wgPublicKey_;
    // Copied so that it can be called after the lock is released: a slow health function does not
    // hold up the setters, and one that calls a setter does not deadlock.
    health = healthFn_;
  }
  ojson body;
  body["machine_uuid"] = MachineID();
  if (!version.empty()) body["app_version"] = version;
  if (!hardware.empty()) body["hardware"] = hardware;
  if (!osVersion.empty()) body["os_version"] = osVersion;
  if (!wgKey.empty()) body["wg_public_key"] = wgKey;
  if (auto ip = options_.wanIP(); !ip.empty()) body["ip_address"] = ip;
  if (health) {
    const HealthSnapshot h = health();
    // The JSON library turns a list into an object only if each entry is a pair starting with a
    // string; an entry of another shape would make this an array.
    body["health"] = {{"cpu_temp", h.CPUTemp},
                      {"mem_used_percent", h.MemUsedPercent},
                      {"disk_used_percent", h.DiskUsedPercent},
                      {"uptime_secs", h.UptimeSecs},
                      {"connected_clients", h.ConnectedClients},
                      {"ssh_enabled", h.SSHEnabled}};
  }
  return body;
}

void HeartbeatService::record(bool ok, std::string message) {
  // Must come before the move below, which empties message.
  if (!ok) log::def().warn("heartbeat: " + message);
  std::scoped_lock lock(mu_);
  diag_.ok = ok;
  diag_.message = std::move(message);
}

void HeartbeatService::SendHeartbeat(std::stop_token stop) {
  std::string baseURL, anonKey;
  {
    std::shared_lock lock(cfg_.mutex());
    baseURL = cfg_.Cloud.SupabaseURL;
    anonKey = cfg_.Cloud.SupabaseAnonKey;
  }
  const std::string url = baseURL + "/functions/v1/heartbeat";
  if (baseURL.empty() || !host::IsValidURL(url)) {
    log::def().debug("heartbeat: no request for this cloud address", {{"url", url}});
    return;
  }
  // Bytes that are not UTF-8 (a board name, say) go out as U+FFFD rather than failing.
  const std::string payload = buildBody().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::int64_t count;
  {
    std::scoped_lock lock(mu_);
    count = ++diag_.count;
  }
  auto reply = http_.post(url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + anonKey}},
                          payload, options_.timeout, stop);
  if (!reply) return record(false, "http failed: " + reply.error().message());

  auto answer = decodeReply(reply->body);
  if (!answer)
    return record(false, "json decode failed: " + answer.error().message() + " (body: " +
                             firstChars(reply->body, kBodyQuoteChars) + ")");
  if (!answer->ok)
    return record(false, "cloud error: " + answer->error + " (status " + std::to_string(reply->status) + ")");

  std::string outcome = "ok, wg_ip=" + answer->wgIP;
  if (!answer->wgIP.empty()) {
    bool configChanged;
    {
      std::shared_lock lock(cfg_.mutex());
      const auto& ra = cfg_.RemoteAccess;
      configChanged = answer->wgIP != ra.AssignedIP ||
                      (!answer->serverEndpoint.empty() && answer->serverEndpoint != ra.ServerEndpoint) ||
                      (!answer->serverPublicKey.empty() && answer->serverPublicKey != ra.ServerPublicKey);
    }
    AssignFn assign;
    RunningFn running;
    {
      std::shared_lock lock(mu_);
      assign = onWgAssigned_;
      running = wgRunningFn_;
    }
    const bool tunnelDown = running && !running();
    if ((configChanged || tunnelDown) && assign) {
      log::def().info("heartbeat: applying WireGuard config", {{"ip", answer->wgIP},
                                                               {"endpoint", answer->serverEndpoint},
                                                               {"configChanged", configChanged},
                                                               {"tunnelDown", tunnelDown}});
      if (auto r = assign(answer->wgIP, answer->serverEndpoint, answer->serverPublicKey); !r) {
        log::def().warn("heartbeat: WireGuard setup failed", {{"error", r.error()}});
        outcome = "wg setup failed: " + r.error().message();
        // Whether the tunnel survived the attempt: a refused assignment leaves it as it was.
        if (running && !running()) outcome += " (tunnel down)";
      } else {
        outcome = "ok, tunnel up, ip=" + answer->wgIP;
      }
    }
  }
  record(true, outcome);
  log::def().info("heartbeat: sent", {{"status", reply->status}, {"wgIp", answer->wgIP}, {"count", count}});
}

}  // namespace zz::remote
