#include "web/hub.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "core/thread_name.h"
#include "core/text.h"
#include "host/tokens.h"
#include "web/middleware.h"
#include "web/token_epochs.h"

namespace zz::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Frame = std::shared_ptr<const std::string>;

enum class Kind { Portal, Admin };

// Shutdown waits this long for connections to wind down before the I/O thread is stopped.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// The server has already read the upgrade request, so Beast gets a copy of it without a body.
http::request<http::empty_body> toBeast(const Request& req) {
  http::request<http::empty_body> out;
  out.method_string(req.method);
  out.target(req.target);
  out.version(req.version);
  // insert() keeps repeated fields as separate entries, where set() would leave just the last one.
  for (const auto& [name, value] : req.headers.fields()) out.insert(name, value);
  return out;
}

// "websocket: close 1011 (internal server error): reason"
std::string closeText(const websocket::close_reason& reason) {
  // Beast reports a close frame without a status as `none`; 1005 is the number reserved for that
  // case, so the text becomes "websocket: close 1005 (no status)".
  std::uint16_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
  const char* name = "";
  switch (code) {
    case 1000: name = " (normal)"; break;
    case 1001: name = " (going away)"; break;
    case 1002: name = " (protocol error)"; break;
    case 1003: name = " (unsupported data)"; break;
    case 1005: name = " (no status)"; break;
    case 1007: name = " (invalid payload data)"; break;
    case 1008: name = " (policy violation)"; break;
    case 1009: name = " (message too big)"; break;
    case 1010: name = " (mandatory extension missing)"; break;
    case 1011: name = " (internal server error)"; break;
    default: break;
  }
  std::string out = "websocket: close " + std::to_string(code) + name;
  if (!reason.reason.empty()) out += ": " + std::string(reason.reason.data(), reason.reason.size());
  return out;
}

}  // namespace

namespace {
class Connection;
}  // namespace

struct Hub::Impl {
  Impl(HubTiming t, std::shared_ptr<ConnectionLimits> l);
  ~Impl();

  // Takes over an upgraded socket and starts the handshake on the I/O thread.
  void adopt(int fd, const Request& req, Kind kind, std::string mac, bool offerProtocol, LimitTicket ticket);
  void add(const std::shared_ptr<Connection>& conn);
  // Drops the connection from the tables; `registered` says whether it was ever added.
  void remove(const std::shared_ptr<Connection>& conn, bool registered);
  void send(const std::vector<std::shared_ptr<Connection>>& targets, const Frame& frame, bool logFailure);
  void shutdown();

  const HubTiming timing;
  const std::shared_ptr<ConnectionLimits> limits;
  // Declared before the tables so that it outlives every socket and timer in them.
  net::io_context ioc{1};
  // Keeps run() from returning while there are no connections; shutdown() releases it.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // Set when the thread has left its loop. It lets shutdown() wait with a time limit, which a join
  // cannot.
  std::promise<void> ranDry;
  std::thread thread;

  mutable std::shared_mutex mu;
  // Keyed by MAC, with one set for all pages open on that device. A set that becomes empty is
  // erased, so the map's size is the number of connected devices.
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Connection>>> portal;  // guarded by mu
  std::unordered_set<std::shared_ptr<Connection>> admin;                                   // guarded by mu

  // Every connection from adoption to its end, registered or not, so shutdown finds them all.
  std::mutex liveMu;
  std::unordered_set<std::shared_ptr<Connection>> live;  // guarded by liveMu
  bool stopping = false;                                 // guarded by liveMu
};

namespace {

// One websocket connection. Everything it does runs on its strand: the handshake, the read
// loop, the timers and the outgoing queue, so frames go out one at a time and pings never
// interleave with events.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub::Impl& hub, Kind kind, std::string mac, tcp::socket socket, http::request<http::empty_body> req,
             LimitTicket ticket)
      : hub_(hub),
        kind_(kind),
        mac_(std::move(mac)),
        ticket_(std::move(ticket)),
        ws_(std::move(socket)),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        req_(std::move(req)) {}

  Kind kind() const { return kind_; }
  const std::string& mac() const { return mac_; }

  void start(bool offerProtocol) {
    net::post(ws_.get_executor(), [self = shared_from_this(), offerProtocol] { self->accept(offerProtocol); });
  }

  // From any thread.
  void send(Frame frame, bool logFailure) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame), logFailure]() mutable {
      // The age is counted from the moment the strand takes the frame, not from the broadcast
      // call.
      self->enqueue(Outgoing{std::move(frame), logFailure, SteadyClock::now()});
    });
  }

  // From any thread: ends the connection (shutdown).
  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  // A queue entry. A ping counts as 0 bytes, so it cannot be what fills the queue.
  struct Outgoing {
    Frame text;  // null: a ping
    bool logFailure = true;
    SteadyClock::time_point queuedAt{};
    std::size_t bytes() const { return text ? text->size() : 0; }
  };

  void accept(bool offerProtocol) {
    ws_.auto_fragment(false);  // every event is one frame
    ws_.read_message_max(hub_.timing.maxMessageBytes);
    if (offerProtocol)
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "access_token"); }));
    // Captures a plain `this`: ws_ is a member and stores the callback, so a shared pointer here
    // would keep the connection alive for ever. Beast calls it from within a read, so pongs are
    // noticed only while the read loop runs.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) readDeadline_ = SteadyClock::now() + hub_.timing.readDeadline;
    });
    // The handshake answer gets the same deadline as any frame; a peer that never reads it
    // would otherwise hold the socket for ever.
    armWriteTimer();
    // Given a request, Beast answers that one instead of waiting for another on the socket.
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void onAccept(beast::error_code ec) {
    disarmWriteTimer();
    // A timeout or a shutdown may have finished the connection while the handshake was pending; it
    // must not enter the tables after that.
    if (done_) return;
    if (ec) return upgradeFailed(ec.message());
    open_ = true;
    hub_.add(shared_from_this());
    // The first deadline runs from the handshake, before any pong has come. It must be set before
    // armReadTimer() reads it.
    readDeadline_ = SteadyClock::now() + hub_.timing.readDeadline;
    armReadTimer();
    schedulePing();
    read();
  }

  void upgradeFailed(const std::string& error) {
    if (kind_ == Kind::Portal)
      log::def().error("ws: portal upgrade failed", {{"mac", mac_}, {"error", error}});
    else
      log::def().error("ws: admin upgrade failed", {{"error", error}});
    finish();
  }

  // There is always one read outstanding on an open connection, since it is also what handles
  // pongs and close frames. Each read overwrites scratch_.
  void read() {
    ws_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  // Whatever the client sends is thrown away.
  void onRead(beast::error_code ec) {
    if (!ec) return read();
    // A close with 1000 or 1001 is an ordinary goodbye and is not logged. Other codes, a missing
    // one included, are logged as warnings; plain socket errors end the connection silently.
    if (!done_ && ec == websocket::error::closed) {
      auto code = ws_.reason().code;
      if (code != websocket::close_code::normal && code != websocket::close_code::going_away) {
        if (kind_ == Kind::Portal)
          log::def().warn("ws: portal client read error", {{"mac", mac_}, {"error", closeText(ws_.reason())}});
        else
          log::def().warn("ws: admin client read error", {{"error", closeText(ws_.reason())}});
      }
    }
    finish();
  }

  // The deadline moves with every pong; the timer only wakes to check it.
  void armReadTimer() {
    // With the defaults, the first deadline is at 60 s. A pong at 30 s moves it to 90 s, so the
    // wake-up at 60 s finds time left and waits again until 90 s.
    readTimer_.expires_at(readDeadline_);
    // The error code can be ignored because finish() sets done_ before it cancels this timer.
    readTimer_.async_wait([self = shared_from_this()](beast::error_code) {
      if (self->done_) return;
      if (SteadyClock::now() < self->readDeadline_) return self->armReadTimer();
      self->finish();
    });
  }

  void schedulePing() {
    pingTimer_.expires_after(hub_.timing.pingInterval);
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      // Pings take their turn in the same queue as events, so a stalled ping meets the same write
      // deadline.
      self->enqueue(Outgoing{nullptr, false, SteadyClock::now()});
      self->schedulePing();
    });
  }

  void enqueue(Outgoing out) {
    if (done_) return;
    // The frame being written stays in queue_ and counts too. Reaching the limit exactly is
    // allowed; a single frame above it fails even on an empty queue.
    if (queuedBytes_ + out.bytes() > hub_.timing.maxQueuedBytes) return failed(out, "outgoing queue full");
    if (fellBehind()) return failed(out, "i/o timeout");
    queuedBytes_ += out.bytes();
    queue_.push_back(std::move(out));
    if (!writing_) write();
  }

  // The oldest waiting frame is older than a frame may take to go out.
  bool fellBehind() const {
    return !queue_.empty() && SteadyClock::now() - queue_.front().queuedAt > hub_.timing.writeDeadline;
  }

  void write() {
    writing_ = true;
    armWriteTimer();
    auto self = shared_from_this();
    const Outgoing& out = queue_.front();
    if (out.text) {
      ws_.text(true);
      // The handler holds the frame too: finish() empties the queue while a write may be pending.
      ws_.async_write(net::buffer(*out.text),
                      [self, frame = out.text](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    } else {
      ws_.async_ping({}, [self](beast::error_code ec) { self->onWrite(ec); });
    }
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    disarmWriteTimer();
    // Must come before the queue is touched: finish() has emptied it, so there would be no front
    // entry to take.
    if (done_) return;
    Outgoing out = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= out.bytes();
    if (ec) return failed(out, ec.message());
    // True only for a non-empty queue, so front() is valid here.
    if (fellBehind()) return failed(queue_.front(), "i/o timeout");
    if (!queue_.empty()) write();
  }

  void armWriteTimer() {
    // A cancel cannot recall a wake-up that is already on its way, so each one carries its number.
    // The handshake arms with 1 and disarms to 2, the first write arms with 3; a late wake-up
    // holding 1 no longer matches and does nothing.
    std::uint64_t seq = ++writeSeq_;
    writeTimer_.expires_after(hub_.timing.writeDeadline);
    writeTimer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
      if (ec || self->done_ || self->writeSeq_ != seq) return;
      // A write (or the handshake answer) is stuck: the stream is unusable from here on.
      if (self->writing_) return self->failed(self->queue_.front(), "i/o timeout");
      if (!self->open_) self->upgradeFailed("i/o timeout");
    });
  }

  void disarmWriteTimer() {
    ++writeSeq_;
    writeTimer_.cancel();
  }

  // A frame could not go out: the connection is dropped. Pings and BroadcastAll fail quietly.
  void failed(const Outgoing& out, const std::string& error) {
    // `out` may refer to the front of queue_, which finish() clears, so it is read before that
    // call.
    if (out.text && out.logFailure) {
      if (kind_ == Kind::Portal)
        log::def().warn("ws: failed to write to portal client", {{"mac", mac_}, {"error", error}});
      else
        log::def().warn("ws: failed to write to admin client", {{"error", error}});
    }
    finish();
  }

  // Runs once per connection, whichever way it ends.
  void finish() {
    if (done_) return;
    done_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    ticket_.reset();
    hub_.remove(shared_from_this(), open_);
  }

  Hub::Impl& hub_;
  const Kind kind_;
  const std::string mac_;
  LimitTicket ticket_;  // the socket's place in the caps
  websocket::stream<tcp::socket> ws_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  net::steady_timer pingTimer_;
  http::request<http::empty_body> req_;

  SteadyClock::time_point readDeadline_{};
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;  // text bytes in queue_
  std::uint64_t writeSeq_ = 0;
  bool writing_ = false;
  bool open_ = false;  // registered in the hub
  bool done_ = false;
  std::array<char, 1024> scratch_{};
};

}  // namespace

Hub::Impl::Impl(HubTiming t, std::shared_ptr<ConnectionLimits> l) : timing(t), limits(std::move(l)) {
  thread = std::thread([this] {
    nameThread("hub");
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& e) {
        log::def().error("ws: event loop failed", {{"error", e.what()}});
      }
    }
    ranDry.set_value();
  });
}

Hub::Impl::~Impl() {
  shutdown();  // a no-op after the Hub's own
  // Connections go before the io_context that their sockets belong to.
  portal.clear();
  admin.clear();
  live.clear();
}

void Hub::Impl::shutdown() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::scoped_lock lock(liveMu);
    // Just the first call goes on: the future can be taken once and the thread joined once.
    if (stopping) return;
    stopping = true;
    all.assign(live.begin(), live.end());
  }
  // The lock is released by now. close() only posts, and each finish() takes liveMu itself through
  // remove().
  for (auto& c : all) c->close();
  // From here run() returns as soon as the last pending handler is done. Connections that take
  // longer than the grace period are cut off by stop().
  work.reset();
  if (ranDry.get_future().wait_for(kShutdownGrace) != std::future_status::ready) ioc.stop();
  thread.join();
}

void Hub::Impl::adopt(int fd, const Request& req, Kind kind, std::string mac, bool offerProtocol,
                      LimitTicket ticket) {
  auto failed = [&](const std::string& error) {
    if (kind == Kind::Portal)
      log::def().error("ws: portal upgrade failed", {{"mac", mac}, {"error", error}});
    else
      log::def().error("ws: admin upgrade failed", {{"error", error}});
    ::close(fd);
  };
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return failed(text::errnoText(errno));
  tcp::socket socket(net::make_strand(ioc));
  beast::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return failed(ec.message());

  auto conn =
      std::make_shared<Connection>(*this, kind, std::move(mac), std::move(socket), toBeast(req), std::move(ticket));
  {
    std::scoped_lock lock(liveMu);
    if (stopping) return;  // the socket closes with `conn`
    live.insert(conn);
  }
  conn->start(offerProtocol);
}

void Hub::Impl::add(const std::shared_ptr<Connection>& conn) {
  {
    std::unique_lock lock(mu);
    if (conn->kind() == Kind::Portal)
      portal[conn->mac()].insert(conn);
    else
      admin.insert(conn);
  }
  if (conn->kind() == Kind::Portal)
    log::def().info("ws: portal client connected", {{"mac", conn->mac()}});
  else
    log::def().info("ws: admin client connected");
}

void Hub::Impl::remove(const std::shared_ptr<Connection>& conn, bool registered) {
  {
    std::scoped_lock lock(liveMu);
    live.erase(conn);
  }
  if (!registered) return;
  {
    std::unique_lock lock(mu);
    if (conn->kind() == Kind::Portal) {
      if (auto it = portal.find(conn->mac()); it != portal.end()) {
        it->second.erase(conn);
        if (it->second.empty()) portal.erase(it);
      }
    } else {
      admin.erase(conn);
    }
  }
  if (conn->kind() == Kind::Portal)
    log::def().info("ws: portal client disconnected", {{"mac", conn->mac()}});
  else
    log::def().info("ws: admin client disconnected");
}

// Posts from one thread reach a strand in order, so a client sees that thread's events in the
// order they were sent.
void Hub::Impl::send(const std::vector<std::shared_ptr<Connection>>& targets, const Frame& frame, bool logFailure) {
  for (const auto& c : targets) c->send(frame, logFailure);
}

namespace {

// {"event": ..., "data": ...} without a newline; nullptr when it cannot be encoded.
Frame encodeMessage(const std::string& event, const nlohmann::json& data, const char* failure) {
  try {
    return std::make_shared<const std::string>("{\"event\":" + encodeJSON(nlohmann::json(event)) +
                                               ",\"data\":" + encodeJSON(data) + "}");
  } catch (const std::exception& e) {
    log::def().error(failure, {{"event", event}, {"error", e.what()}});
    return nullptr;
  }
}

}  // namespace

Hub::Hub(HubTiming timing, std::shared_ptr<ConnectionLimits> limits)
    : impl_(std::make_shared<Impl>(timing, std::move(limits))) {}

namespace {

// A socket's place, taken when its upgrade is answered; the upgrade callback must be copyable.
using SharedTicket = std::shared_ptr<LimitTicket>;

// False when the caps refuse the socket (the answer is written).
bool admitSocket(const ConnectionLimits::Admission& admission, Response& res) {
  if (admission.ticket) return true;
  if (admission.admit == ConnectionLimits::Admit::PeerFull) {
    res.text(429, "too many connections\n");
  } else {
    res.text(503, "server busy, please try again later\n");
    res.headers.set("Retry-After", "5");
  }
  return false;
}

}  // namespace

// A pending upgrade may still hold the Impl; the connections and the thread end here all the same.
Hub::~Hub() { impl_->shutdown(); }

void Hub::HandlePortalWS(Request& req, Response& res) {
  std::string mac = GetClientMAC(req);
  if (mac.empty()) return res.text(400, "unable to identify client\n");
  auto ticket = std::make_shared<LimitTicket>();
  if (impl_->limits) {
    auto admission = impl_->limits->admitPortalSocket(mac);
    if (!admitSocket(admission, res)) return;
    *ticket = std::move(admission.ticket);
  }
  res.upgrade = [impl = impl_, mac, ticket](int fd, const Request& r) {
    impl->adopt(fd, r, Kind::Portal, mac, false, std::move(*ticket));
  };
}

void Hub::HandleAdminWS(Request& req, Response& res, const std::string& key, const TokenEpochs* epochs) {
  std::string token;
  bool viaProtocol = false;
  if (req.headers.has("Sec-WebSocket-Protocol")) {
    std::string offered = req.header("Sec-WebSocket-Protocol");
    auto comma = offered.find(',');
    if (comma != std::string::npos && text::trimSpace(std::string_view(offered).substr(0, comma)) == "access_token") {
      token = std::string(text::trimSpace(std::string_view(offered).substr(comma + 1)));
      viaProtocol = true;
    }
  }
  if (!viaProtocol) token = req.queryParam("token");
  if (token.empty()) return res.text(401, "missing token");
  auto claims = host::VerifyToken(token, key);
  if (!claims || (epochs && !epochs->accepts(*claims))) return res.text(401, "invalid token");
  auto ticket = std::make_shared<LimitTicket>();
  if (impl_->limits) {
    auto admission = impl_->limits->admitAdminSocket();
    if (!admitSocket(admission, res)) return;
    *ticket = std::move(admission.ticket);
  }
  res.upgrade = [impl = impl_, viaProtocol, ticket](int fd, const Request& r) {
    impl->adopt(fd, r, Kind::Admin, {}, viaProtocol, std::move(*ticket));
  };
}

void Hub::CloseAdminSockets() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::shared_lock lock(impl_->mu);
    all.assign(impl_->admin.begin(), impl_->admin.end());
  }
  for (auto& c : all) c->close();
}

void Hub::BroadcastToPortal(const std::string& mac, const std::string& event, const nlohmann::json& data) {
  Frame frame = encodeMessage(event, data, "ws: failed to marshal portal message");
  if (!frame) return;
  // Copying shared pointers keeps the lock short and the targets alive. One that ends in the
  // meantime drops the frame in enqueue().
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->portal.find(mac);
    if (it == impl_->portal.end()) return;
    targets.assign(it->second.begin(), it->second.end());
  }
  impl_->send(targets, frame, true);
}

void Hub::BroadcastToAdmin(const std::string& event, const nlohmann::json& data) {
  Frame frame = encodeMessage(event, data, "ws: failed to marshal admin message");
  if (!frame) return;
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::shared_lock lock(impl_->mu);
    targets.assign(impl_->admin.begin(), impl_->admin.end());
  }
  impl_->send(targets, frame, true);
}

void Hub::BroadcastAll(const std::string& event, const nlohmann::json& data) {
  Frame frame = encodeMessage(event, data, "ws: failed to marshal broadcast message");
  if (!frame) return;
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::shared_lock lock(impl_->mu);
    for (const auto& [mac, conns] : impl_->portal) targets.insert(targets.end(), conns.begin(), conns.end());
    targets.insert(targets.end(), impl_->admin.begin(), impl_->admin.end());
  }
  // Write failures are not logged here, unlike in the two targeted broadcasts.
  impl_->send(targets, frame, false);
}

std::size_t Hub::PortalClientCount() const {
  std::shared_lock lock(impl_->mu);
  return impl_->portal.size();
}

std::size_t Hub::AdminClientCount() const {
  std::shared_lock lock(impl_->mu);
  return impl_->admin.size();
}

void ForwardSessionEvent(Hub& hub, const std::string& name, const nlohmann::json& payload) {
  hub.BroadcastToAdmin(name, payload);
  if (payload.is_object())
    if (auto it = payload.find("mac"); it != payload.end() && it->is_string())
      hub.BroadcastToPortal(it->get<std::string>(), name, payload);
}

}  // namespace zz::web
