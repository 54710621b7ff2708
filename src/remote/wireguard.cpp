#include "remote/wireguard.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

namespace zz::remote {
namespace {

// Key material should not linger in freed memory.
struct Wiped {
  std::string value;
  // Runs at scope exit, early error returns included, so a holder needs no cleanup call of its
  // own.
  ~Wiped() { crypto::wipe(value); }
};

Result<> chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod " + path + ": " + text::errnoText(errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

WireGuardService::WireGuardService(Config& cfg, host::CommandRunner& runner, std::string keyDir)
    : cfg_(cfg), runner_(runner), keyDir_(std::move(keyDir)) {}

std::string WireGuardService::PublicKey() const {
  std::shared_lock lock(mu_);
  return publicKey_;
}

bool WireGuardService::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

// Callers hold opMu_ across the whole change; mu_ is taken here just for the assignment. That way
// IsRunning and PublicKey can answer while a slow ip or wg command is still running under opMu_.
void WireGuardService::setRunning(bool running) {
  std::scoped_lock lock(mu_);
  running_ = running;
}

Result<std::string> WireGuardService::derivePublicKey(const std::string& privateKey) {
  // On standard input: never in a file outside the key directory, a command line or a shell.
  host::RunOptions options;
  options.timeout = host::kCommandTimeout;
  options.input = privateKey + "\n";
  auto out = runner_.execute("wg", {"pubkey"}, options);
  // Wiped before the status is looked at, so the failure path clears the input as well.
  crypto::wipe(options.input);
  if (!out.status) return fail(Error::wrap("wg pubkey", std::move(out.status.error())));
  std::string key(text::trimSpace(out.output));
  // A command can succeed and still print something else; the check keeps such text out of the
  // public key file.
  if (!IsWireGuardKey(key)) return fail("wg pubkey: output is not a key");
  return key;
}

Result<> WireGuardService::ensureKeys() {
  // The directory is tightened even when it was there before: it holds the private key.
  if (auto r = files::mkdirAll(keyDir_, 0700); !r) return r;
  if (auto r = chmodPath(keyDir_, 0700); !r) return r;

  const std::string privPath = privateKeyPath(), pubPath = publicKeyPath();
  if (exists(privPath)) {
    // An existing key is never replaced, only kept private; a lost public key is derived again.
    if (auto r = chmodPath(privPath, 0600); !r) return r;
    auto pub = text::readFile(pubPath);
    // A file that is present but blank counts as lost, the same as one that cannot be read.
    if (pub && !text::trimSpace(*pub).empty()) return {};
    auto content = text::readFile(privPath);
    if (!content) return fail(content.error());
    Wiped priv{std::move(*content)};
    auto derived = derivePublicKey(std::string(text::trimSpace(priv.value)));
    if (!derived) return fail(derived.error());
    if (auto r = files::writeFileAtomic(pubPath, *derived + "\n", 0644); !r) return r;
    log::def().info("wireguard: public key restored from private key", {{"key", *derived}});
    return {};
  }

  auto generated = host::RunCmd(runner_, "wg", {"genkey"});
  if (!generated) return fail(Error::wrap("wg genkey", std::move(generated.error())));
  Wiped raw{std::move(*generated)};
  Wiped priv{std::string(text::trimSpace(raw.value))};
  if (!IsWireGuardKey(priv.value)) return fail("wg genkey: output is not a key");
  // The public key first, so a failure leaves no half pair behind.
  auto pub = derivePublicKey(priv.value);
  if (!pub) return fail(pub.error());
  Wiped line{priv.value + "\n"};
  if (auto r = files::writeFileAtomic(privPath, line.value, 0600); !r) return r;
  // If this write fails, the private key is already in place. The next call then takes the branch
  // for an existing key and derives the public one again, so the pair is completed rather than
  // replaced.
  if (auto r = files::writeFileAtomic(pubPath, *pub + "\n", 0644); !r) return r;
  log::def().info("wireguard: generated new keypair");
  return {};
}

Result<> WireGuardService::loadPublicKey() {
  auto content = text::readFile(publicKeyPath());
  if (!content) return fail(content.error());
  std::string key(text::trimSpace(*content));
  {
    std::scoped_lock lock(mu_);
    publicKey_ = key;
  }
  log::def().info("wireguard: public key loaded", {{"key", key}});
  return {};
}

Result<> WireGuardService::bringUp(const TunnelAssignment& a) {
  {
    // The key is checked before the old interface is deleted: when the file is missing or holds no
    // key, the call fails with a working tunnel and its running flag left as they were.
    auto content = text::readFile(privateKeyPath());
    if (!content) return fail(Error::wrap("read private key", std::move(content.error())));
    Wiped priv{std::move(*content)};
    if (!IsWireGuardKey(text::trimSpace(priv.value)))
      return fail("read private key: " + privateKeyPath() + " does not hold a key");
  }
  auto ip = [this](std::vector<std::string> args) { return host::RunCmd(runner_, "ip", args); };

  // Any earlier interface goes first; from here on the tunnel is down until the last step.
  (void)ip({"link", "delete", kTunnelInterface});
  setRunning(false);
  if (auto r = ip({"link", "add", kTunnelInterface, "type", "wireguard"}); !r)
    return fail(Error::wrap("create interface", std::move(r.error())));

  // A half-configured interface is removed so the next attempt starts clean.
  auto abandon = [&](const char* op, Error cause) -> Result<> {
    (void)ip({"link", "delete", kTunnelInterface});
    return fail(Error::wrap(op, std::move(cause)));
  };
  if (auto r = ip({"addr", "add", a.interfaceAddress(), "dev", kTunnelInterface}); !r)
    return abandon("assign ip", std::move(r.error()));
  // wg reads the key from its own file, which only the daemon can read.
  if (auto r = host::RunCmd(runner_, "wg",
                            {"set", kTunnelInterface, "private-key", privateKeyPath(), "peer", a.serverKey, "endpoint",
                             a.endpoint, "allowed-ips", kTunnelAllowedIPs, "persistent-keepalive", kTunnelKeepalive});
      !r)
    return abandon("wg set", std::move(r.error()));
  // The link comes up last, when address, key and peer are all set. The running flag is not set
  // here: both callers do that after success, so a failure past the delete leaves it false.
  if (auto r = ip({"link", "set", kTunnelInterface, "up"}); !r) return abandon("link up", std::move(r.error()));
  return {};
}

Result<> WireGuardService::Start() {
  std::scoped_lock op(opMu_);
  if (auto r = ensureKeys(); !r) return fail(Error::wrap("wireguard: keygen failed", std::move(r.error())));
  if (auto r = loadPublicKey(); !r) return fail(Error::wrap("wireguard: read public key", std::move(r.error())));

  RemoteAccessConfig ra;
  {
    std::shared_lock lock(cfg_.mutex());
    ra = cfg_.RemoteAccess;
  }
  if (ra.ServerEndpoint.empty() || ra.ServerPublicKey.empty() || ra.AssignedIP.empty()) {
    log::def().info("wireguard: waiting for cloud IP assignment (key ready for heartbeat)");
    return {};
  }
  // A stored assignment gets the same checks as a new one (it may be from before them).
  auto a = check(ra.AssignedIP, ra.ServerEndpoint, ra.ServerPublicKey, networksInUse());
  if (!a) return fail(Error::wrap("wireguard: bring up failed", std::move(a.error())));
  if (auto r = bringUp(*a); !r) return fail(Error::wrap("wireguard: bring up failed", std::move(r.error())));
  setRunning(true);
  log::def().info("wireguard: tunnel active", {{"ip", a->address}, {"endpoint", a->endpoint}});
  return {};
}

Result<> WireGuardService::AssignIP(const std::string& address, const std::string& endpoint,
                                    const std::string& serverKey) {
  std::scoped_lock op(opMu_);
  // Read before the configuration's write lock: collecting them takes its read lock.
  const auto inUse = networksInUse();
  TunnelAssignment a;
  {
    std::unique_lock lock(cfg_.mutex());
    const RemoteAccessConfig before = cfg_.RemoteAccess;
    auto parsed = check(address, endpoint.empty() ? before.ServerEndpoint : endpoint,
                        serverKey.empty() ? before.ServerPublicKey : serverKey, inUse);
    if (!parsed) {
      lock.unlock();
      log::def().warn("wireguard: assignment refused", {{"error", parsed.error()}});
      return fail(std::move(parsed.error()));
    }
    a = std::move(*parsed);
    cfg_.RemoteAccess = {.Enabled = true, .ServerEndpoint = a.endpoint, .ServerPublicKey = a.serverKey,
                         .AssignedIP = a.address};
    if (auto r = cfg_.SaveLocked(); !r) {
      // What is in memory stays what is in the file.
      cfg_.RemoteAccess = before;
      return fail(Error::wrap("save config", std::move(r.error())));
    }
  }
  log::def().info("wireguard: IP assigned by cloud", {{"ip", a.address}, {"endpoint", a.endpoint}});

  if (auto r = ensureKeys(); !r) return r;
  if (PublicKey().empty())
    if (auto r = loadPublicKey(); !r) return r;
  if (auto r = bringUp(a); !r) return r;
  setRunning(true);
  log::def().info("wireguard: tunnel active after cloud assignment", {{"ip", a.address}});
  return {};
}

void WireGuardService::SetNetworksInUse(NetworksFn fn) {
  std::scoped_lock op(opMu_);
  networks_ = std::move(fn);
}

std::vector<traffic::LocalNetwork> WireGuardService::networksInUse() const {
  return networks_ ? networks_() : std::vector<traffic::LocalNetwork>{};
}

Result<TunnelAssignment> WireGuardService::check(std::string_view address, std::string_view endpoint,
                                                 std::string_view serverKey,
                                                 const std::vector<traffic::LocalNetwork>& inUse) const {
  auto a = TunnelAssignment::parse(address, endpoint, serverKey);
  if (!a) return a;
  if (auto r = a->checkClearOf(inUse); !r) return fail(std::move(r.error()));
  return a;
}

void WireGuardService::Stop() {
  std::scoped_lock op(opMu_);
  // With no tunnel up, no command is run, so a repeated Stop does nothing.
  if (!IsRunning()) return;
  (void)host::RunCmd(runner_, "ip", {"link", "set", kTunnelInterface, "down"});
  (void)host::RunCmd(runner_, "ip", {"link", "delete", kTunnelInterface});
  // Cleared whatever the two commands returned; a leftover interface is deleted at the start of
  // the next bringUp.
  setRunning(false);
  log::def().info("wireguard: tunnel stopped");
}

}  // namespace zz::remote
