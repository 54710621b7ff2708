#include "subscribers/radius_service.h"

#include <cstring>
#include <limits>
#include <optional>

#include "core/address.h"
#include "core/crypto.h"
#include "core/db/orm.h"
#include "core/db/records.h"
#include "core/log.h"

namespace zz::subscribers {
namespace {

using radius::Code;
using radius::Incoming;
using radius::Packet;
namespace attr = radius::attr;

constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long an accounting answer is kept for a retransmission of its request.
constexpr auto kReplyMemory = std::chrono::seconds(30);
// Bounds the memory used. Above roughly 2180 new requests a second (65536 / 30), the oldest
// answers are dropped before their 30 seconds are over.
constexpr std::size_t kReplyMemoryMax = 1u << 16;
// Accounting requests stored per transaction at most.
constexpr std::size_t kAcctBatch = 256;
// Access-Requests are answered on this many threads, each taking at most kAuthBatch at a
// time. Measured on two cores beside the NAS load: with a third thread, one that lost its core
// in the middle of a batch made the slowest 1 % of answers wait 1.7-1.9 ms; with two, 0.9-1.1.
constexpr int kAuthWorkers = 2;
constexpr std::size_t kAuthBatch = 8;

// The text stored in the record. Other codes keep their number, so 7 gives "Unknown(7)", and a
// request without the attribute arrives here as 0.
std::string statusName(std::uint32_t status) {
  switch (status) {
    case 1: return "Start";
    case 2: return "Stop";
    case 3: return "Interim-Update";
    default: return "Unknown(" + std::to_string(status) + ")";
  }
}

// 23 raw bytes: address 4, port 2, identifier 1, authenticator 16. The identifier alone repeats
// after 256 requests; the authenticator of an accounting request is a digest of its contents, so
// different contents under the same identifier get a different key.
std::string retransmissionKey(const Incoming& in) {
  std::string key(reinterpret_cast<const char*>(&in.from.sin_addr), 4);
  key.append(reinterpret_cast<const char*>(&in.from.sin_port), 2);
  key.append(in.request.bytes().substr(1, 1));   // identifier
  key.append(in.request.bytes().substr(4, 16));  // authenticator
  return key;
}

}  // namespace

// The pointer is good until the next put or expire, so the caller copies the reply while it still
// holds the lock.
const std::string* RadiusService::ReplyCache::find(const std::string& key, Time now) {
  expire(now);
  auto it = replies_.find(key);
  return it == replies_.end() ? nullptr : &it->second;
}

void RadiusService::ReplyCache::put(std::string key, std::string reply, Time now) {
  if (replies_.size() >= kReplyMemoryMax) {
    // replies_ and order_ hold the same keys, one entry each, so at the limit order_ has a front
    // and it names the oldest answer.
    replies_.erase(order_.front().second);
    order_.pop_front();
  }
  // A key already present gets the new reply but no second entry in order_; a second one would
  // later erase the answer by the older time. The map takes a copy of the key because order_ needs
  // it afterwards.
  if (replies_.insert_or_assign(key, std::move(reply)).second) order_.emplace_back(now, std::move(key));
}

void RadiusService::ReplyCache::expire(Time now) {
  // Entries are appended with the time of their put, so the scan can stop at the first one young
  // enough. An answer exactly 30 seconds old is still kept.
  while (!order_.empty() && now - order_.front().first > kReplyMemory) {
    replies_.erase(order_.front().second);
    order_.pop_front();
  }
}

RadiusService::RadiusService(db::Database& db, Config& cfg, const Clock& clock) : db_(db), cfg_(cfg), clock_(clock) {}

// The server threads and handlers hold `this`, so they are joined before the members go.
RadiusService::~RadiusService() { Stop(); }

Result<> RadiusService::Start() {
  std::unique_lock lock(mu_);
  if (running_) return fail("radius: already running");
  bool enabled;
  std::string secret;
  std::int64_t authPort, acctPort;
  {
    std::shared_lock cfgLock(cfg_.mutex());
    enabled = cfg_.RADIUS.Enabled;
    secret = cfg_.RADIUS.SharedSecret;
    authPort = cfg_.RADIUS.AuthPort;
    acctPort = cfg_.RADIUS.AcctPort;
  }
  auto& logger = log::app();
  if (!enabled) {
    logger.info("radius: disabled in config, not starting");
    return {};
  }
  if (secret.empty()) return fail("radius: sharedSecret is empty");
  const std::string authAddr = "127.0.0.1:" + std::to_string(authPort == 0 ? 1812 : authPort);
  const std::string acctAddr = "127.0.0.1:" + std::to_string(acctPort == 0 ? 1813 : acctPort);

  authServer_ = std::make_shared<radius::PacketServer>(
      radius::PacketServer::Options{.address = authAddr, .secret = secret, .workers = kAuthWorkers, .maxBatch = kAuthBatch, .threadName = "radius-auth"},
      [this, secret](std::vector<Incoming>& batch) { HandleAccessRequests(batch, secret); });
  // One worker: each batch is one transaction, and what arrives during its commit is the next.
  acctServer_ = std::make_shared<radius::PacketServer>(
      radius::PacketServer::Options{.address = acctAddr, .secret = secret, .workers = 1, .maxBatch = kAcctBatch, .threadName = "radius-acct"},
      [this, secret](std::vector<Incoming>& batch) { HandleAccountingRequests(batch, secret); });

  // Set before the tasks run, so that a port taken already is reported by them.
  running_ = true;
  auto serve = [this](std::shared_ptr<radius::PacketServer> server, std::string addr, const char* starting,
                      const char* failed) {
    log::app().info(starting, {{"addr", addr}});
    auto r = server->ListenAndServe();
    if (!r && running_.load()) log::app().error(failed, {{"error", r.error()}});
  };
  authTask_ = std::thread(serve, authServer_, authAddr, "radius: auth server starting", "radius: auth server error");
  acctTask_ = std::thread(serve, acctServer_, acctAddr, "radius: acct server starting", "radius: acct server error");
  logger.info("radius: server started", {{"authAddr", authAddr}, {"acctAddr", acctAddr}});
  return {};
}

void RadiusService::Stop() {
  std::unique_lock lock(mu_);
  // Makes a repeated Stop harmless, such as the destructor's after an explicit one.
  if (!running_) return;
  running_ = false;
  auto& logger = log::app();
  // One deadline for both servers, so the two waits together take about 5 seconds at most, not 5
  // each.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  if (auto r = authServer_->Shutdown(deadline); !r) logger.error("radius: auth shutdown error", {{"error", r.error()}});
  if (auto r = acctServer_->Shutdown(deadline); !r) logger.error("radius: acct shutdown error", {{"error", r.error()}});
  // A handler past the deadline is still inside the database; it ends within its busy timeout.
  authTask_.join();
  acctTask_.join();
  // Released after the joins, when no worker uses them any more; from then on authPort and
  // acctPort give 0.
  authServer_.reset();
  acctServer_.reset();
  logger.info("radius: server stopped");
}

bool RadiusService::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

RadiusStats RadiusService::GetStats() const {
  // The counters are read one after another, so they need not belong to the same instant.
  // IsRunning takes mu_, so this must not be called with mu_ held.
  return {authSuccess_.load(), authReject_.load(), acctRecords_.load(), IsRunning()};
}

std::uint16_t RadiusService::authPort() const {
  std::shared_lock lock(mu_);
  // Also 0 between Start and the moment the server thread has bound its socket.
  return authServer_ ? authServer_->port() : 0;
}

std::uint16_t RadiusService::acctPort() const {
  std::shared_lock lock(mu_);
  return acctServer_ ? acctServer_->port() : 0;
}

void RadiusService::HandleAccessRequests(std::vector<Incoming>& batch, std::string_view secret) {
  // The auth server's workers can be in here at the same time, so accessReply keeps its working
  // data local and counts with atomics.
  for (Incoming& in : batch) in.reply = accessReply(in.request, in.from, secret);
}

// Replies carry a Message-Authenticator, so that a client that checks it cannot be handed a
// forged answer (the MD5 Response Authenticator alone can be attacked).
std::string RadiusService::accessReply(const Packet& req, const sockaddr_in& from, std::string_view secret) {
  auto& logger = log::app();
  // Shared by the refusals below, which thus look the same to the client: a signed reject without
  // attributes. The reason goes to the log alone.
  auto reject = [&] {
    authReject_.fetch_add(1, std::memory_order_relaxed);
    return radius::encodeReply(Code::AccessReject, req, {}, secret, true);
  };
  // An accounting packet sent to the authentication port gets no answer and is not counted.
  if (req.code() != Code::AccessRequest) return {};

  const std::string username(req.first(attr::UserName).value_or(""));
  // A missing or malformed password becomes "" and falls through to the comparison below, which
  // refuses it like a wrong one.
  const std::string password = radius::decodePassword(req, secret).value_or("");
  if (username.empty()) {
    logger.warn("radius: access-request with empty username");
    return reject();
  }
  logger.info("radius: access-request", {{"username", username}, {"from", radius::endpointText(from)}});

  const Time now = clock_.now();
  // Only the three columns used, on every request. Expiry is compared as a time, not as stored
  // text, which orders only within one UTC offset.
  struct {
    std::string Password, AssignedIP;
    Time ExpiresAt;
  } sub;
  bool found = false;
  auto looked = db_.each(
      "SELECT password, expires_at, assigned_ip FROM subscribers WHERE username = ? AND is_active = ? "
      "ORDER BY id LIMIT 1",
      {username, true}, [&](std::vector<db::Value>& cells) -> Result<> {
        found = true;
        // The cells follow the order of the SELECT: password, expires_at, assigned_ip. Changing
        // the column list means changing these indexes.
        sub.Password = cells[0].asText();
        sub.AssignedIP = cells[2].asText();
        return db::FieldTraits<Time>::fromDb(sub.ExpiresAt, std::move(cells[1]));
      });
  if (!looked) {
    // No answer: the NAS asks again rather than turning the subscriber away.
    logger.error("radius: subscriber lookup failed", {{"username", username}, {"error", looked.error()}});
    return {};
  }
  // A subscription that ends exactly now has already lapsed. Unknown, inactive and expired
  // subscribers share this path, as the query leaves inactive rows out.
  if (!found || !(sub.ExpiresAt > now)) {
    logger.warn("radius: subscriber not found or expired", {{"username", username}});
    return reject();
  }
  // An empty stored password matches nothing, not even a missing one.
  if (sub.Password.empty() || !crypto::equalConstantTime(password, sub.Password)) {
    logger.warn("radius: wrong password", {{"username", username}});
    return reject();
  }

  radius::AttributeWriter attrs;
  // A stored address that is empty or does not parse is left out of the reply; the login is still
  // accepted.
  if (!sub.AssignedIP.empty())
    if (auto ip = net::Ipv4::parse(sub.AssignedIP)) attrs.addIPv4(attr::FramedIPAddress, ip->value());
  // Whole seconds, rounded down: 90.7 s left gives 90, and less than one second gives 0, for which
  // no Session-Timeout is sent. The cap of 4294967295 keeps a very distant expiry from wrapping
  // around in the 32-bit attribute.
  const std::int64_t remaining = std::chrono::duration_cast<std::chrono::seconds>(sub.ExpiresAt - now).count();
  if (remaining > 0)
    attrs.addUint32(attr::SessionTimeout, static_cast<std::uint32_t>(
                                              std::min<std::int64_t>(remaining, std::numeric_limits<std::uint32_t>::max())));
  authSuccess_.fetch_add(1, std::memory_order_relaxed);
  logger.info("radius: access-accept", {{"username", username}, {"ip", sub.AssignedIP}, {"remainingSecs", remaining}});
  return radius::encodeReply(Code::AccessAccept, req, attrs, secret, true);
}

void RadiusService::HandleAccountingRequests(std::vector<Incoming>& batch, std::string_view secret) {
  // Works in three phases: sort out repeats under cacheMu_, write to the database without that
  // lock, then take it again to answer and remember. Start gives the accounting server a single
  // worker; with more, the same request in two batches at once could pass the cache in both and be
  // stored twice.
  const Time now = clock_.now();
  struct Item {
    Incoming* in;
    std::string key;
    db::RadiusAcctRecord rec;
    std::optional<Error> failure;
    Item* original = nullptr;  // a copy of another request of this batch
  };
  std::vector<Item> items;
  // Needed for more than speed: `seen` and `original` point into this vector, and growing it would
  // leave them dangling. batch.size() is the most it can hold.
  items.reserve(batch.size());
  {
    std::scoped_lock lock(cacheMu_);
    std::unordered_map<std::string_view, Item*> seen;
    for (Incoming& in : batch) {
      if (in.request.code() != Code::AccountingRequest) continue;
      std::string key = retransmissionKey(in);
      if (const std::string* answered = recent_.find(key, now)) {
        // The same bytes go out again, and no item is made, so no second row is written.
        in.reply = *answered;
        continue;
      }
      Item& item = items.emplace_back(Item{&in, std::move(key), {}, std::nullopt, nullptr});
      // emplace keeps the entry already there, so of three equal requests A, B and C, both B and C
      // point to A and never to each other.
      if (auto [it, fresh] = seen.emplace(item.key, &item); !fresh) item.original = it->second;
    }
  }

  if (items.empty()) return;  // only retransmissions, all answered again
  for (Item& item : items) {
    if (item.original) continue;
    const Packet& req = item.in->request;
    const std::uint32_t status = req.uint32(attr::AcctStatusType).value_or(0);
    db::RadiusAcctRecord& rec = item.rec;
    // Missing attributes become "" or 0 instead of failing the request, so an incomplete report is
    // stored as well.
    rec.Username = std::string(req.first(attr::UserName).value_or(""));
    rec.SessionID = std::string(req.first(attr::AcctSessionId).value_or(""));
    rec.FramedIPAddr = req.ipv4(attr::FramedIPAddress);
    rec.NASIPAddress = req.ipv4(attr::NASIPAddress);
    rec.AcctStatusType = statusName(status);
    rec.InputOctets = req.uint32(attr::AcctInputOctets).value_or(0);
    rec.OutputOctets = req.uint32(attr::AcctOutputOctets).value_or(0);
    rec.SessionTime = req.uint32(attr::AcctSessionTime).value_or(0);
    // Set for a Stop alone; without the attribute the cause is "0".
    if (status == 2) rec.TerminateCause = std::to_string(req.uint32(attr::AcctTerminateCause).value_or(0));
    rec.Timestamp = now;
  }

  // Each record in a savepoint of its own, so one bad record does not sink the batch.
  auto committed = db_.transaction([&](db::Database& tx) -> Result<> {
    for (Item& item : items) {
      if (item.original) continue;
      auto one = tx.transaction([&](db::Database& sp) -> Result<> {
        auto id = sp.query("SELECT id FROM subscribers WHERE username = ? ORDER BY id LIMIT 1", {item.rec.Username});
        if (!id) return fail(id.error());
        // A report for a username with no subscriber row is still stored, with subscriber id 0.
        item.rec.SubscriberID = id->empty() ? 0 : (*id)[0][0].asInt();
        return db::insert(sp, item.rec);
      });
      // The error is noted on the item and not returned, since returning it would roll back the
      // records that succeeded.
      if (!one) item.failure = one.error();
    }
    return {};
  });
  // When the outer transaction fails nothing was stored, so items that had succeeded fail too. An
  // item with an error of its own keeps it for the log.
  if (!committed)
    for (Item& item : items)
      if (!item.original && !item.failure) item.failure = committed.error();

  auto& logger = log::app();
  std::scoped_lock lock(cacheMu_);
  for (Item& item : items) {
    // A copy shares the fate of its original, which stands earlier in `items`, so its reply is
    // already built when the copy's turn comes.
    const Item& source = item.original ? *item.original : item;
    if (source.failure) {
      if (!item.original)
        logger.error("radius: failed to save accounting record", {{"error", *source.failure},
                                                                   {"username", source.rec.Username},
                                                                   {"sessionId", source.rec.SessionID}});
      // No reply and no cache entry: the NAS sends the request again, and the repeat gets a fresh
      // try at being stored.
      continue;
    }
    if (!item.original) {
      acctRecords_.fetch_add(1, std::memory_order_relaxed);
      const auto& r = item.rec;
      logger.info("radius: accounting", {{"type", r.AcctStatusType},
                                         {"username", r.Username},
                                         {"sessionId", r.SessionID},
                                         {"framedIp", r.FramedIPAddr},
                                         {"inputOctets", r.InputOctets},
                                         {"outputOctets", r.OutputOctets},
                                         {"sessionTime", r.SessionTime}});
      // Built only now that the commit has succeeded, because the answer tells the NAS that it may
      // forget the record.
      item.in->reply = radius::encodeReply(Code::AccountingResponse, item.in->request, {}, secret);
      recent_.put(item.key, item.in->reply, now);
    } else {
      // The original's bytes fit the copy as well: both have the same identifier and
      // authenticator, the two things a reply takes from its request.
      item.in->reply = source.in->reply;
    }
  }
}

}  // namespace zz::subscribers
