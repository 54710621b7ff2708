#include "snmp/agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"
#include "core/text.h"

namespace zz::snmp {
namespace {

constexpr std::uint8_t kNoSuchName = 2;  // v1 error-status
constexpr std::uint8_t kTooBig = 1;

// Row -1 marks an answer without a table row; the OID and tag then say what to encode. Code that
// reads answers tests row >= 0 first.
Answer exception(const Oid& oid, std::uint8_t tag) { return Answer{-1, oid, tag}; }

// The row after `row`, skipping rows a v1 manager cannot see; -1 past the end.
long nextRow(const OidTable& table, long row, bool hideCounter64) {
  const auto n = static_cast<long>(table.size());
  // Suppose rows 4 and 5 share an OID and row 6 is a Counter64. From row 4 the successor is row 6,
  // or row 7 when Counter64 is hidden.
  long next = row + 1;
  // Rows with the same OID as `row` are not its successors.
  while (next < n && table.oidTLV(static_cast<std::size_t>(next)) == table.oidTLV(static_cast<std::size_t>(row))) ++next;
  while (hideCounter64 && next < n && table.tag(static_cast<std::size_t>(next)) == kTagCounter64) ++next;
  return next < n ? next : -1;
}

long successor(const OidTable& table, const Oid& oid, bool hideCounter64) {
  long row = table.findNext(oid);
  if (row >= 0 && hideCounter64 && table.tag(static_cast<std::size_t>(row)) == kTagCounter64)
    row = nextRow(table, row, true);
  return row;
}

void appendException(std::string& out, const Oid& oid, std::uint8_t tag) {
  // The content is built first because its length has to be written before it. The value is the
  // tag followed by a zero length, so it adds two bytes to the encoded OID.
  std::string inner = berEncodeOID(oid);
  inner.push_back(static_cast<char>(tag));
  inner.push_back(0);
  out.push_back(static_cast<char>(kTagSequence));
  berAppendLength(out, inner.size());
  out += inner;
}

std::string peerText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

std::vector<Answer> handleGet(const OidTable& table, const std::vector<VarBind>& binds, bool hideCounter64) {
  std::vector<Answer> out;
  out.reserve(binds.size());
  for (const auto& b : binds) {
    long row = table.find(b.oid);
    // A v1 manager is told a Counter64 object does not exist, the same answer as for an OID that
    // is not in the table.
    if (row >= 0 && hideCounter64 && table.tag(static_cast<std::size_t>(row)) == kTagCounter64) row = -1;
    out.push_back(row >= 0 ? Answer{row, {}, 0} : exception(b.oid, kTagNoSuchObject));
  }
  return out;
}

std::vector<Answer> handleGetNext(const OidTable& table, const std::vector<VarBind>& binds, bool hideCounter64) {
  std::vector<Answer> out;
  out.reserve(binds.size());
  for (const auto& b : binds) {
    const long row = successor(table, b.oid, hideCounter64);
    out.push_back(row >= 0 ? Answer{row, {}, 0} : exception(b.oid, kTagEndOfMibView));
  }
  return out;
}

std::vector<Answer> handleGetBulk(const OidTable& table, const Message& msg, std::size_t maxAnswers) {
  const auto& binds = msg.varBinds;
  const auto b = static_cast<std::int64_t>(binds.size());
  // Clamped to the bindings present: -3 becomes 0, and 10 with four bindings becomes 4, so the
  // loops below stay inside the list.
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(msg.nonRepeaters, 0, b));
  std::int64_t m = msg.maxReps;
  // A count below 1 is read as 10 and one above 100 as 100, which bounds the work one request can
  // ask for.
  if (m < 1) m = 10;
  if (m > 100) m = 100;

  std::vector<Answer> out;
  for (std::size_t k = 0; k < n; ++k) {
    const long row = table.findNext(binds[k].oid);
    out.push_back(row >= 0 ? Answer{row, {}, 0} : exception(binds[k].oid, kTagEndOfMibView));
  }
  // With bindings A, B, C, one non-repeater and two repetitions, the answers come in the order A1,
  // B1, C1, B2, C2: repetition by repetition, not binding by binding.
  const std::size_t reps = binds.size() - n;
  if (reps == 0) return out;

  // Where each repeating binding stands: a row, or the OID it ran out at.
  std::vector<Answer> cursor(reps);
  for (std::int64_t r = 0; r < m; ++r) {
    bool allEnded = true;
    for (std::size_t k = 0; k < reps; ++k) {
      Answer& c = cursor[k];
      if (r == 0) {
        // The first repetition searches the table by OID; later ones step on from the row already
        // found, with no new search.
        const long row = table.findNext(binds[n + k].oid);
        c = row >= 0 ? Answer{row, {}, 0} : exception(binds[n + k].oid, kTagEndOfMibView);
      } else if (c.row >= 0) {
        // Counter64 rows are not hidden here, since respond refuses a bulk request from v1 before
        // calling this.
        const long row = nextRow(table, c.row, false);
        if (row >= 0) {
          c.row = row;
        } else {
          // Ends at the OID it was looked up from: the previous row's.
          const std::string_view tlv = table.oidTLV(static_cast<std::size_t>(c.row));
          auto oid = berDecodeOID(Bytes(reinterpret_cast<const std::uint8_t*>(tlv.data()), tlv.size()));
          c = exception(oid ? oid->value : Oid{}, kTagEndOfMibView);
        }
      }
      if (c.row >= 0) allEnded = false;
      // A binding that has ended repeats its end marker while others go on, so a full repetition
      // still holds one answer for each repeating binding.
      out.push_back(c);
    }
    // Tested after a whole repetition, so the list can run somewhat past maxAnswers; respond cuts
    // the encoded list to size.
    if (allEnded || out.size() >= maxAnswers) break;
  }
  return out;
}

std::optional<std::string> respond(const Message& msg, const OidTable& table, std::size_t maxSize) {
  if (msg.version != 0 && msg.version != 1) return std::nullopt;
  // Answering part of a list would pair the manager's bindings with the wrong answers.
  if (msg.bindingsCut) return std::nullopt;
  const bool v1 = msg.version == 0;
  std::vector<Answer> answers;
  switch (msg.pduType) {
    case kPduGet: answers = handleGet(table, msg.varBinds, v1); break;
    case kPduGetNext: answers = handleGetNext(table, msg.varBinds, v1); break;
    case kPduGetBulk:
      if (v1) return std::nullopt;  // not a v1 PDU
      // Each binding takes at least 6 bytes: no more can ever fit.
      answers = handleGetBulk(table, msg, maxSize / 6 + 1);
      break;
    default: return std::nullopt;
  }

  if (v1) {
    // v1 managers know no exception values: the first missing object is reported as
    // noSuchName with its index, over the request's own bindings.
    for (std::size_t k = 0; k < answers.size(); ++k) {
      if (answers[k].row >= 0) continue;
      std::vector<VarBind> echo;
      echo.reserve(msg.varBinds.size());
      for (const auto& b : msg.varBinds) echo.push_back({b.oid, kTagNull, {}});
      auto out = encodeSNMPResponse(msg.version, msg.community, msg.requestID, echo, kNoSuchName,
                                    static_cast<std::int64_t>(k + 1));
      // Even the echoed OIDs can be too long for one datagram; the manager then gets tooBig with
      // no bindings.
      if (out.size() > std::max(maxSize, kMaxDatagram)) return encodeSNMPResponseRaw(msg.version, msg.community, msg.requestID, {}, kTooBig, 0);
      return out;
    }
  }

  // Room for the bindings once the headers around them have grown to their longest form. Only
  // a bulk answer is held to the path limit; a Get or GetNext may be fragmented, up to what
  // one datagram holds.
  const std::size_t limit = msg.pduType == kPduGetBulk ? maxSize : std::max(maxSize, kMaxDatagram);
  // The message, the PDU and the binding list each carry a length that can grow from one byte to
  // three, hence 3 x 2 = 6 more bytes than the empty response takes.
  const std::size_t overhead = encodeSNMPResponseRaw(msg.version, msg.community, msg.requestID, {}).size() + 6;
  // The sizes are unsigned, so a limit below the overhead must give 0 rather than wrap round to a
  // huge budget.
  const std::size_t budget = limit > overhead ? limit - overhead : 0;
  std::string list;
  for (const Answer& a : answers) {
    // Remembered so that a binding that overshoots is taken off whole, never cut in the middle.
    const std::size_t before = list.size();
    if (a.row >= 0) list += table.binding(static_cast<std::size_t>(a.row));
    else appendException(list, a.oid, a.exception);
    if (list.size() > budget) {
      if (msg.pduType == kPduGetBulk) {
        // Trimmed to the bindings that fit, as a bulk answer may be.
        list.resize(before);
        break;
      }
      return encodeSNMPResponseRaw(msg.version, msg.community, msg.requestID, {}, kTooBig, 0);
    }
  }
  return encodeSNMPResponseRaw(msg.version, msg.community, msg.requestID, list);
}

// ---- Agent ----

SNMPAgent::SNMPAgent(Config& cfg, db::Database* db, MibSources sources)
    : SNMPAgent(cfg, db, std::move(sources), Options{}) {}

SNMPAgent::SNMPAgent(Config& cfg, db::Database* db, MibSources sources, Options options)
    : cfg_(cfg),
      db_(db),
      sources_(std::move(sources)),
      options_(std::move(options)),
      cpu_(options_.cpu ? *options_.cpu : CpuSampler::process()),
      rates_(options_.rates ? *options_.rates : RateTracker::process()),
      // The thread name is what the benchmarks measure the rebuild's CPU by.
      rebuild_({.name = "snmp rebuild", .period = options_.rebuildPeriod, .threadName = "snmp-rebuild"},
               [this](std::stop_token) { rebuildOIDTree(); }) {}

// The threads use this object's members, so they have to be finished before those are destroyed.
SNMPAgent::~SNMPAgent() { Stop(); }

void SNMPAgent::SetVersion(std::string version) {
  std::unique_lock lock(mu_);
  version_ = std::move(version);
}

Result<> SNMPAgent::Start() {
  std::scoped_lock life(lifeMu_);
  bool enabled;
  std::int64_t port;
  {
    std::shared_lock lock(cfg_.mutex());
    enabled = cfg_.SNMP.Enabled;
    port = cfg_.SNMP.Port;
  }
  if (!enabled) {
    log::def().info("snmp: disabled in config, not starting");
    return {};
  }
  if (port == 0) port = 161;
  const std::string address = "0.0.0.0:" + std::to_string(port);
  if (port < 0 || port > 65535) return fail("snmp: resolve address " + address + ": invalid port");

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  auto fd = host::bindUdp(sa);
  if (!fd) return fail("snmp: listen " + address + ": " + fd.error().message());
  {
    std::unique_lock lock(mu_);
    port_ = static_cast<std::uint16_t>(port);
    running_ = true;
    startTime_ = std::chrono::steady_clock::now();
  }
  rebuildOIDTree();
  rebuild_.Start();
  auto& logger = log::def();
  server_ = std::make_unique<host::UdpServer>(
      host::UdpServer::Options{
          .threadName = "snmp-packets",
          .workers = std::max(1, options_.workers),
          .maxBatch = 8,
          .maxDatagram = 65535,
          .receiveFailed = [&logger](int err) { logger.debug("snmp: read error", {{"error", text::errnoText(err)}}); },
          .sendFailed =
              [&logger](const sockaddr_in& to, int err) {
                logger.debug("snmp: failed to send response", {{"error", text::errnoText(err)}, {"to", peerText(to)}});
              }},
      [this](std::span<host::Datagram> batch) { answer(batch); });
  server_->Start(*fd);
  log::def().info("snmp: agent started", {{"address", address}});
  return {};
}

void SNMPAgent::Stop() noexcept {
  std::scoped_lock life(lifeMu_);
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    port_ = 0;
  }
  server_.reset();  // stops and joins the workers; closes the socket
  rebuild_.Stop();
  {
    std::unique_lock lock(mu_);
    published_ = {};
  }
  log::def().info("snmp: agent stopped");
}

bool SNMPAgent::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

std::uint16_t SNMPAgent::port() const {
  std::shared_lock lock(mu_);
  return port_;
}

// Copies both pointers under one lock, so they belong to the same rebuild and stay alive for the
// caller. Separate calls to table() and snapshot() may straddle a rebuild.
SNMPAgent::Published SNMPAgent::current() const {
  std::shared_lock lock(mu_);
  return published_;
}

std::shared_ptr<const OidTable> SNMPAgent::table() const { return current().table; }
std::shared_ptr<const MibSnapshot> SNMPAgent::snapshot() const { return current().snapshot; }

void SNMPAgent::rebuildOIDTree() {
  std::string version;
  std::chrono::steady_clock::time_point start;
  {
    std::shared_lock lock(mu_);
    version = version_;
    start = startTime_;
  }
  const CollectContext ctx{cfg_, db_, sources_, options_.paths, cpu_, rates_, version, start};
  auto snap = std::make_shared<const MibSnapshot>(collectSnapshot(ctx));
  OidTable::Builder builder;
  const std::size_t rows = snap->interfaces.size() * 10 + snap->subscribers.size() * 10 + 128;
  builder.reserve(rows, rows * 24);
  buildAllGroups(*snap, builder);
  auto table = builder.build();
  auto sources = buildSourceFilter();
  {
    std::unique_lock lock(mu_);
    published_ = {std::move(table), std::move(snap), std::move(sources)};
  }
  // The previous table and the rebuild's scratch are freed now; give their pages back rather
  // than keep two tables' worth resident.
  ::malloc_trim(0);
}

bool SNMPAgent::SourceFilter::allows(std::uint32_t address) const {
  for (const auto& [network, mask] : v4)
    if ((address & mask) == network) return true;
  return false;
}

std::shared_ptr<const SNMPAgent::SourceFilter> SNMPAgent::buildSourceFilter() const {
  std::vector<net::IpPrefix> allowed = insideNetworks(options_.inside, cfg_);
  {
    std::shared_lock lock(cfg_.mutex());
    for (const auto& text : cfg_.SNMP.AllowFrom)
      if (auto p = net::IpPrefix::parse(text)) allowed.push_back(*p);
  }
  auto filter = std::make_shared<SourceFilter>();
  // The socket is IPv4 only.
  for (const auto& p : net::disjoint(std::move(allowed), true)) {
    const std::uint32_t mask = p.length() == 0 ? 0 : 0xffffffffu << (32 - p.length());
    filter->v4.emplace_back(p.network().v4().value(), mask);
  }
  return filter;
}

bool SNMPAgent::allowsSource(const net::IpAddress& from) const {
  const auto sources = current().sources;
  return sources && from.isV4() && sources->allows(from.v4().value());
}

// An empty result means silence: undecodable packets, a wrong community and unsupported types or
// versions are logged at debug level and get no reply.
std::optional<std::string> SNMPAgent::handlePacket(std::string_view datagram, std::string_view from,
                                                   bool loopback) const {
  auto& logger = log::def();
  auto msg = decodeSNMPMessage(datagram);
  if (!msg) {
    logger.debug("snmp: failed to decode packet", {{"error", msg.error()}, {"from", from}});
    return std::nullopt;
  }
  bool communityOK;
  {
    std::shared_lock lock(cfg_.mutex());
    // Read from the configuration for each packet, so a changed community applies without a
    // restart.
    communityOK = msg->community == cfg_.SNMP.Community;
  }
  if (!communityOK) {
    logger.debug("snmp: bad community string", {{"from", from}});
    return std::nullopt;
  }
  if (msg->pduType != kPduGet && msg->pduType != kPduGetNext && msg->pduType != kPduGetBulk) {
    logger.debug("snmp: unsupported PDU type", {{"type", msg->pduType}, {"from", from}});
    return std::nullopt;
  }
  if (msg->bindingsCut) {
    logger.debug("snmp: failed to decode packet", {{"error", "var-bindings: undecodable binding"}, {"from", from}});
    return std::nullopt;
  }
  if (msg->version != 0 && msg->version != 1) {
    logger.debug("snmp: unsupported version", {{"version", msg->version}, {"from", from}});
    return std::nullopt;
  }
  const auto table = this->table();
  if (!table) return std::nullopt;
  // The smaller size for peers beyond loopback limits bulk answers; respond lets the other types
  // grow to kMaxDatagram.
  return respond(*msg, *table, loopback ? kMaxDatagram : kUnknownPathPayload);
}

void SNMPAgent::answer(std::span<host::Datagram> batch) const {
  auto& logger = log::def();
  const bool debug = logger.enabled(log::Level::Debug);
  const auto sources = current().sources;
  for (host::Datagram& d : batch) {
    const std::uint32_t source = ntohl(d.from.sin_addr.s_addr);
    // An answer to a forged source would go to someone who never asked.
    if (!sources || !sources->allows(source)) {
      if (debug) logger.debug("snmp: source not allowed", {{"from", peerText(d.from)}});
      continue;
    }
    const bool loopback = (source >> 24) == 127;
    auto reply = handlePacket(d.data, debug ? peerText(d.from) : std::string(), loopback);
    if (reply) d.reply = std::move(*reply);
  }
}

}  // namespace zz::snmp
