#include "web/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <latch>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "core/thread_name.h"
#include "web/router.h"

namespace zz::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  const auto v4 = addr.is_v6() ? net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()) : addr.to_v4();
  return v4.to_string() + ":" + std::to_string(ep.port());
}

bool isParseError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// An answer written to a socket that is closed right after: for connections refused before a
// request was read. Whatever the socket does not take at once is dropped.
void refuseNow(int fd, unsigned status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + std::string(text);
  ssize_t n;
  do n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
}

// Failures of accept that mean the process or the system is out of descriptors or memory: the
// listening socket stays readable, so accepting again at once would spin.
bool outOfResources(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

// Statuses whose answers never carry a body or a length.
bool bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// A field value as it may go on the wire: line breaks would start a new field.
void appendValue(std::string& out, std::string_view value) {
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
}

// The status line and fields of an answer, ending with the empty line.
std::string headerText(const Response& res, std::uint64_t length, bool keepAlive, unsigned requestVersion) {
  std::string out;
  out.reserve(128 + res.headers.fields().size() * 48);
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(res.status));
  out += "\r\n";
  for (const auto& [name, value] : res.headers.fields()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Transfer-Encoding"))
      continue;
    appendValue(out, name);
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
  }
  if (!bodiless(res.status)) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  else if (requestVersion < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// A request body that grows with the bytes that arrive. Beast's string body reserves the whole
// Content-Length up front: a header alone could then claim megabytes.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Threads made as work comes, up to a maximum, that end after a minute without work: slow
// handlers each get their own thread instead of waiting behind one another.
class ElasticPool {
 public:
  ElasticPool(std::size_t max, std::string threadName)
      : max_(std::max<std::size_t>(1, max)), threadName_(std::move(threadName)) {}
  ~ElasticPool() { join(); }

  void post(std::function<void()> task) {
    std::list<std::thread> done;
    {
      std::scoped_lock lock(mu_);
      if (stopped_) return;
      tasks_.push_back(std::move(task));
      done.splice(done.end(), exited_);
      if (tasks_.size() > idle_ && live_ < max_) {
        ++live_;
        threads_.emplace_front();
        threads_.front() = std::thread([this, it = threads_.begin()] { work(it); });
      } else {
        wake_.notify_one();
      }
    }
    for (auto& t : done) t.join();
  }

  // Drops the tasks not started yet.
  void stop() {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    tasks_.clear();
    wake_.notify_all();
  }

  // Runs what is queued, then waits for every thread to end.
  void join() {
    std::list<std::thread> all;
    {
      std::scoped_lock lock(mu_);
      stopped_ = true;
      wake_.notify_all();
    }
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return live_ == 0; });
    all.splice(all.end(), threads_);
    all.splice(all.end(), exited_);
    lock.unlock();
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    nameThread(threadName_);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, std::chrono::seconds(60), [&] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) {
        if (!stopped_ && woken) continue;
        // Ends; the next post or the final join reaps the thread.
        exited_.splice(exited_.end(), threads_, self);
        if (--live_ == 0) ended_.notify_all();
        return;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::def().error("http: slow worker task failed", {{"error", e.what()}});
      } catch (...) {
        log::def().error("http: slow worker task failed");
      }
      task = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  const std::string threadName_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;  // running
  std::list<std::thread> exited_;   // ended, not joined yet
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

// An I/O loop must outlive any one request's failure: the failure is logged and the loop goes on.
void runLoop(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::def().error("http: event loop error", {{"error", e.what()}});
    } catch (...) {
      log::def().error("http: event loop error");
    }
  }
}

}  // namespace

class HttpConnection;

// One event loop: an I/O thread with the connections it serves. A connection stays on its
// loop for life, so its I/O never needs a lock.
struct Loop {
  net::io_context io{1};
  net::steady_timer sweep{io};
  std::unordered_map<HttpConnection*, std::shared_ptr<HttpConnection>> open;  // this loop's thread only
};

struct HttpServer::Impl {
  Impl(const Router& r, Handler h, Options o) : router(r), handler(std::move(h)), options(std::move(o)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.ioThreads); ++i) loops.push_back(std::make_unique<Loop>());
    const std::size_t workers = std::max<std::size_t>(1, options.workers);
    pool.emplace(workers);
    // The pool's threads are its own: each takes one of these and waits until all have.
    // Shared: a thread may still be inside the latch when the wait here returns.
    auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers) + 1);
    for (std::size_t i = 0; i < workers; ++i)
      net::post(*pool, [named, name = options.threadName + "-work"] {
        nameThread(name);
        named->arrive_and_wait();
      });
    named->arrive_and_wait();
    slowPool.emplace(options.slowWorkers, options.threadName + "-slow");
  }

  const Router& router;
  Handler handler;
  Options options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<tcp::acceptor> acceptors;
  // One per acceptor: the wait before accepting again when descriptors ran out.
  std::vector<std::unique_ptr<net::steady_timer>> retry;
  // The acceptors' thread only (the first loop's).
  std::chrono::milliseconds backoff{0};
  std::uint64_t acceptFailures = 0;  // since the last accepted connection
  SteadyClock::time_point lastRefusalLog{};
  std::uint64_t refusedSinceLog = 0;
  std::optional<net::thread_pool> pool;
  std::optional<ElasticPool> slowPool;
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::size_t nextLoop = 0;  // the acceptor's thread only

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable idle;
  std::size_t connections = 0;  // guarded by mu

  void accept(std::size_t index);
  void acceptFailed(std::size_t index, const beast::error_code& ec);
  void accepted(Loop& loop, tcp::socket socket);
  bool evictIdle(const std::string& key);
  void sweep(Loop& loop);
  void added() {
    std::scoped_lock lock(mu);
    ++connections;
  }
  void removed() {
    std::scoped_lock lock(mu);
    if (--connections == 0) idle.notify_all();
  }
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer::Impl& server, Loop& loop, tcp::socket socket, std::string peer, LimitTicket ticket,
                 bool reserveOnly)
      : server_(server),
        loop_(loop),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        peerKey_(PeerKey(peerHost(peer_))),
        ticket_(std::move(ticket)),
        reserveOnly_(reserveOnly) {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
  }

  // On the loop's thread.
  void start() {
    loop_.open.emplace(this, shared_from_this());
    readHeader();
  }

  // From the server's shutdown, on the loop's thread: an idle connection closes now, a busy
  // one after its answer.
  void stopIfIdle() {
    if (busyWith_ == 0) close();
  }

  const std::string& peerKey() const { return peerKey_; }
  // Since when the connection waits for a request; max() while one is being served.
  SteadyClock::rep idleSince() const {
    return busyWith_ == 0 ? idleSince_.load(std::memory_order_relaxed) : kNoDeadline;
  }

  // From the loop's sweep: a read or write that has run past its deadline is cancelled, and
  // its completion closes the connection.
  void checkDeadline(SteadyClock::rep now) {
    if (now < deadline_.load(std::memory_order_relaxed)) return;
    deadline_ = kNoDeadline;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  static constexpr SteadyClock::rep kNoDeadline = std::numeric_limits<SteadyClock::rep>::max();

  void arm(std::chrono::steady_clock::duration d) {
    deadline_.store((SteadyClock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

  // On the loop's thread, or on the worker that wrote the last answer.
  void readHeader() {
    if (server_.stopping) return closeFromAnyThread();
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The route decides the body limit once the header is in; the parser would otherwise
    // refuse a large Content-Length while still reading the header.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bodyCharge_.reset();
    if (reserveOnly_) arm(server_.options.reserveTimeout);
    else arm(requests_ == 0 ? server_.options.readTimeout : server_.options.idleTimeout);
    auto serving = busyWith_.load();
    idleSince_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->safely([&] { self->onHeader(ec); });
    });
    // Only now may the shutdown close the connection: from a worker, the read above must be
    // in place first. Unless the next request has already arrived (it is then answered); a
    // shutdown that came meanwhile is caught here.
    if (busyWith_.compare_exchange_strong(serving, 0) && server_.stopping)
      onLoop([](HttpConnection& c) { c.stopIfIdle(); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      // A request we cannot parse gets a plain answer; a peer that left or stalled gets none.
      if (ec == http::error::header_limit) return refuseMalformed(http::status::request_header_fields_too_large);
      if (isParseError(ec)) return refuseMalformed(http::status::bad_request);
      return close();
    }
    busyWith_ = ++served_;
    const auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    const auto q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    for (const auto& f : msg) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    req_.peer = peer_;
    req_.version = msg.version();

    const auto m = server_.router.match(req_);
    // Preflights never reach a handler that blocks.
    const bool preflight = req_.method == "OPTIONS" && req_.headers.has("Access-Control-Request-Method");
    inline_ = m.nonBlocking || preflight;
    loopFirst_ = m.loopFirst;
    slow_ = m.slow;
    limit_ = m.bodyLimit;
    open_ = m.guards.empty();
    parser_->body_limit(limit_);

    // A connection from the reserve serves the operator and health checks only.
    if (reserveOnly_ && !m.essential && !preflight) return refuse(503, "server busy, please try again later");

    if (!m.guards.empty() && !parser_->is_done()) {
      // Only the header is in: the token decides before a byte of the body is read or kept.
      Response res;
      req_.headerOnly = true;
      server_.handler(req_, res);
      req_.headerOnly = false;
      if (!req_.guardPassed) {
        ++requests_;
        disarm();
        keepAlive_ = false;
        lingerAfterWrite_ = true;  // the body may still be on its way
        return send(std::move(res));
      }
    }

    if (parser_->is_done()) return onBody({});
    if (open_) {
      // No token vouches for this body: it must fit the route's small limit and the budget of
      // bodies waited for, or it is refused before a byte of it is read.
      if (tooLargeUpFront()) return refuse(413, "request body too large");
      // A body that came whole with its header waits for nothing.
      const auto len = parser_->content_length();
      const std::size_t expected = len ? std::size_t(*len) : limit_;
      if (server_.options.limits && (!len || buffer_.size() < expected)) {
        bodyCharge_ = server_.options.limits->chargeOpenBody(peerHost(peer_), expected);
        if (!bodyCharge_) return refuse(503, "server busy, please try again later");
      }
    }
    arm(server_.options.readTimeout);
    if (beast::iequals(msg[http::field::expect], "100-continue") && !tooLargeUpFront()) {
      head_ = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(server_.options.writeTimeout);
      net::async_write(socket_, net::buffer(head_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->arm(self->server_.options.readTimeout);
        self->safely([&] { self->readBody(); });
      });
      return;
    }
    if (tooLargeUpFront()) return onBody(http::error::body_limit);
    readBody();
  }

  // A JSON refusal without reading the body; the connection ends after it.
  void refuse(unsigned status, std::string_view message) {
    ++requests_;
    disarm();
    bodyCharge_.reset();
    Response res;
    writeError(res, status, message);
    if (status == 503) res.headers.set("Retry-After", "5");
    keepAlive_ = false;
    lingerAfterWrite_ = true;
    send(std::move(res));
  }

  void refuseMalformed(http::status status) {
    req_ = Request{};  // the answer must not follow an earlier request's method
    busyWith_ = ++served_;
    Response res;
    res.text(static_cast<unsigned>(status),
             std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)));
    keepAlive_ = false;
    lingerAfterWrite_ = true;
    send(std::move(res));
  }

  bool tooLargeUpFront() const {
    auto len = parser_->content_length();
    return len && *len > limit_;
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->safely([&] { self->onBody(ec); });
    });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit && open_) return refuse(413, "request body too large");
    if (ec == http::error::body_limit) {
      // The rest of the body is never read, so the connection cannot carry another request.
      req_.bodyTooLarge = true;
      keepAlive_ = false;
      lingerAfterWrite_ = true;
    } else if (ec) {
      if (isParseError(ec)) return refuseMalformed(http::status::bad_request);
      return close();
    } else {
      req_.body = std::move(parser_->get().body());
      keepAlive_ = parser_->get().keep_alive();
      lingerAfterWrite_ = false;
    }
    ++requests_;
    disarm();  // handlers have no deadline of their own
    if (inline_) return run();
    if (loopFirst_) {
      req_.onLoop = true;
      Response res = answer();
      req_.onLoop = false;
      if (!res.toWorker) return respond(std::move(res), true);
    }
    auto task = [self = shared_from_this()] { self->safely([&] { self->run(); }); };
    if (slow_) server_.slowPool->post(std::move(task));
    else net::post(*server_.pool, std::move(task));
  }

  // Runs the handler and starts the answer, on the loop's thread or a worker; nothing else
  // touches the connection meanwhile.
  void run() { respond(answer(), inline_); }

  Response answer() {
    Response res;
    try {
      server_.handler(req_, res);
    } catch (const std::exception& e) {
      log::def().error("http: handler failed", {{"path", req_.path}, {"error", e.what()}});
      res = Response{};
      res.text(500, "Internal server error");
    }
    return res;
  }

  void respond(Response res, bool onLoop) {
    if (res.upgrade || res.bodyFile) {
      auto shared = std::make_shared<Response>(std::move(res));
      return net::dispatch(socket_.get_executor(), [self = shared_from_this(), shared] {
        self->safely([&] { self->respondOnLoop(*shared); });
      });
    }
    if (onLoop || !server_.options.answerOnLoop) return send(std::move(res));
    net::post(socket_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->safely([&] { self->send(std::move(res)); });
    });
  }

  // A failure (allocation included) ends this request and its connection, nothing else.
  template <class Fn>
  void safely(Fn&& fn) noexcept {
    try {
      fn();
      return;
    } catch (const std::exception& e) {
      try {
        log::def().error("http: request failed", {{"path", req_.path}, {"error", e.what()}});
      } catch (...) {
      }
    } catch (...) {
    }
    try {
      closeFromAnyThread();
    } catch (...) {
    }
  }

  // A reply held in memory: the fields and body go out in one write, straight from the
  // calling thread when the socket takes them all (the usual case), so a worker's answer
  // needs no hop back to the loop.
  void send(Response res) {
    // The reserve is held only as long as the operator needs it.
    const bool keepAlive = keepAlive_ && !server_.stopping && (!reserveOnly_ || req_.guardPassed);
    head_ = headerText(res, res.body.size(), keepAlive, req_.version);
    body_ = req_.method == "HEAD" || bodiless(res.status) ? std::string() : std::move(res.body);
    keepAliveNow_ = keepAlive;
    arm(server_.options.writeTimeout);

    // Asio's own send would wait for room; a worker must never block on a slow peer.
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_)};
    const std::size_t total = head_.size() + body_.size();
    std::array<iovec, 2> iov{iovec{head_.data(), head_.size()}, iovec{body_.data(), body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = body_.empty() ? 1 : 2;
    ssize_t n;
    do n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return closeFromAnyThread();
    const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent == total) return afterWrite({});
    // The rest waits for room in the socket.
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(bufs);
    rest.consume(sent);
    net::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->afterWrite(ec);
    });
  }

  // Replies that need the loop: a file body, or a websocket taking the socket over.
  void respondOnLoop(Response& res) {
    if (res.upgrade) {
      // The websocket side takes the socket over; the connection ends here without a word.
      const int fd = ::dup(socket_.native_handle());
      beast::error_code ignored;
      socket_.close(ignored);
      if (fd >= 0) res.upgrade(fd, req_);
      return finish();
    }
    if (req_.method == "HEAD") {
      // The headers a GET would get, the length included, and no body.
      struct stat st {};
      const std::uint64_t length =
          ::stat(res.bodyFile->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (res.removeBodyFile) ::unlink(res.bodyFile->c_str());
      const bool keepAlive = keepAlive_ && !server_.stopping;
      head_ = headerText(res, length, keepAlive, req_.version);
      body_.clear();
      keepAliveNow_ = keepAlive;
      arm(server_.options.writeTimeout);
      net::async_write(socket_, net::buffer(head_),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->afterWrite(ec); });
      return;
    }
    auto out = std::make_shared<http::response<http::file_body>>();
    beast::error_code ec;
    out->body().open(res.bodyFile->c_str(), beast::file_mode::scan, ec);
    if (res.removeBodyFile) ::unlink(res.bodyFile->c_str());  // the open file stays readable
    if (ec) {
      log::def().error("http: cannot open reply file", {{"path", req_.path}, {"error", ec.message()}});
      Response err;
      err.text(500, "Internal server error");
      return send(std::move(err));
    }
    out->result(res.status);
    for (const auto& [k, v] : res.headers.fields()) out->insert(k, v);
    keepAliveNow_ = keepAlive_ && !server_.stopping;
    out->keep_alive(keepAliveNow_);
    out->prepare_payload();
    arm(server_.options.writeTimeout);
    http::async_write(socket_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      self->afterWrite(ec);
    });
  }

  // On the loop's thread, or on the worker that just wrote the whole answer: the next read
  // is only started from here, so it never races the loop.
  void afterWrite(beast::error_code ec) {
    if (ec) return closeFromAnyThread();
    if (!keepAliveNow_) {
      if (lingerAfterWrite_) return onLoop([](HttpConnection& c) { c.lingerClose(); });
      return closeFromAnyThread();
    }
    if (server_.stopping) return closeFromAnyThread();
    readHeader();
  }

  template <class Fn>
  void onLoop(Fn fn) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), fn] { fn(*self); });
  }
  void closeFromAnyThread() {
    onLoop([](HttpConnection& c) { c.close(); });
  }

  // The peer may still be sending the body we refused to read; closing now would reset the
  // connection and could destroy our answer before the peer reads it. So: stop sending, drain
  // for a moment, then close.
  void lingerClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::chrono::seconds(3));
    drain();
  }

  void drain() {
    auto buf = std::make_shared<std::array<char, 16384>>();
    socket_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->safely([&] { self->drain(); });
    });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    finish();
  }

  // On the loop's thread; once per connection.
  void finish() {
    busyWith_ = 0;
    disarm();
    if (finished_) return;
    finished_ = true;
    auto keep = shared_from_this();
    bodyCharge_.reset();
    ticket_.reset();
    loop_.open.erase(this);
    server_.removed();
  }

  HttpServer::Impl& server_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<GrowingBody>> parser_;
  std::string peer_;
  const std::string peerKey_;  // what the caps count it under
  Request req_;
  std::string head_;  // the answer being written
  std::string body_;
  std::atomic<SteadyClock::rep> deadline_{kNoDeadline};
  std::atomic<SteadyClock::rep> idleSince_{0};
  std::size_t limit_ = kMaxBodyBytes;
  LimitTicket ticket_;      // this connection's place in the caps
  LimitTicket bodyCharge_;  // the body being read, while no token vouches for it
  const bool reserveOnly_;
  bool open_ = false;  // the route has no token guard
  std::size_t requests_ = 0;
  bool inline_ = false;
  bool loopFirst_ = false;
  bool slow_ = false;
  bool keepAlive_ = false;     // the request allows another one
  bool keepAliveNow_ = false;  // the answer being written keeps the connection
  bool lingerAfterWrite_ = false;
  // The number of the request being served, 0 between requests (read by the shutdown).
  std::atomic<std::uint64_t> busyWith_{0};
  std::uint64_t served_ = 0;
  bool finished_ = false;
};

void HttpServer::Impl::accept(std::size_t index) {
  Loop& loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptors[index].async_accept(loop.io, [this, &loop, index](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptors[index].is_open()) return;
      return acceptFailed(index, ec);
    }
    if (acceptFailures > 0) {
      log::def().info("http: accepting connections again", {{"failures", acceptFailures}});
      acceptFailures = 0;
    }
    backoff = std::chrono::milliseconds(0);
    if (!stopping) accepted(loop, std::move(socket));
    if (!stopping) accept(index);
  });
}

// Out of descriptors: the pending connections wait in the backlog while the daemon gives back
// what it holds; one line says so, not one per attempt.
void HttpServer::Impl::acceptFailed(std::size_t index, const beast::error_code& ec) {
  if (!outOfResources(ec)) {
    // The peer gave up before its connection was taken, and the like.
    log::def().debug("http: accept failed", {{"error", ec.message()}});
    if (!stopping) accept(index);
    return;
  }
  if (acceptFailures++ == 0) log::def().warn("http: accept failed, backing off", {{"error", ec.message()}});
  backoff = std::clamp(backoff * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
  retry[index]->expires_after(backoff);
  retry[index]->async_wait([this, index](beast::error_code waited) {
    if (!waited && !stopping) accept(index);
  });
}

// On the acceptors' loop: closes the connection of `key` on that loop that has waited longest
// for a request, if any does.
bool HttpServer::Impl::evictIdle(const std::string& key) {
  Loop& home = *loops.front();
  std::shared_ptr<HttpConnection> oldest;
  SteadyClock::rep since = std::numeric_limits<SteadyClock::rep>::max();
  for (auto& [_, c] : home.open) {
    if (c->peerKey() != key) continue;
    if (const auto idle = c->idleSince(); idle < since) {
      since = idle;
      oldest = c;
    }
  }
  if (!oldest) return false;
  oldest->stopIfIdle();
  return true;
}

void HttpServer::Impl::accepted(Loop& loop, tcp::socket socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  std::string peer = endpointText(ep);
  ConnectionLimits::Admission admission;
  admission.admit = ConnectionLimits::Admit::Normal;
  if (options.limits) admission = options.limits->admitConnection(peerHost(peer));
  using Admit = ConnectionLimits::Admit;
  // A peer at its share gives up its longest-idle connection rather than the new one: a browser
  // keeps idle connections to many captured sites, and the portal page must still load.
  if (admission.admit == Admit::PeerFull && evictIdle(PeerKey(peerHost(peer))))
    admission = options.limits->admitConnection(peerHost(peer));
  if (admission.admit == Admit::PeerFull || admission.admit == Admit::Full) {
    const bool peerFull = admission.admit == Admit::PeerFull;
    if (peerFull) refuseNow(socket.native_handle(), 429, "too many connections\n");
    else refuseNow(socket.native_handle(), 503, "server busy, please try again later\n");
    socket.close(ec);
    // Peers cause this: a line a minute at most, with the count.
    ++refusedSinceLog;
    const auto now = SteadyClock::now();
    if (lastRefusalLog == SteadyClock::time_point{} || now - lastRefusalLog >= std::chrono::minutes(1)) {
      log::def().warn("http: connection refused at its limit",
                      {{"peer", peerHost(peer)}, {"limit", peerFull ? "per peer" : "total"},
                       {"refused", refusedSinceLog}});
      lastRefusalLog = now;
      refusedSinceLog = 0;
    }
    return;
  }
  try {
    auto c = std::make_shared<HttpConnection>(*this, loop, std::move(socket), std::move(peer),
                                              std::move(admission.ticket), admission.admit == Admit::ReserveOnly);
    added();
    net::dispatch(loop.io, [c] { c->start(); });
  } catch (const std::exception& e) {
    log::def().error("http: cannot take a connection", {{"error", e.what()}});
  }
}

// Deadlines are checked once a second: cheaper than a timer per read and write, and a
// timeout a second late does no harm.
void HttpServer::Impl::sweep(Loop& loop) {
  loop.sweep.expires_after(std::chrono::seconds(1));
  loop.sweep.async_wait([this, &loop](beast::error_code ec) {
    if (ec) return;
    const auto now = SteadyClock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<HttpConnection>> all;
    all.reserve(loop.open.size());
    for (auto& [_, c] : loop.open) all.push_back(c);
    for (auto& c : all) c->checkDeadline(now);
    sweep(loop);
  });
}

HttpServer::HttpServer(const Router& router, Handler handler, Options options)
    : impl_(std::make_unique<Impl>(router, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { (void)Shutdown(std::chrono::milliseconds(0)); }

Result<> HttpServer::Start() {
  auto& io = impl_->loops.front()->io;
  const auto portText = std::to_string(impl_->options.port);
  for (const auto& text : impl_->options.addresses) {
    beast::error_code ec;
    const auto address = net::ip::make_address(text, ec);
    if (ec) return fail("listen tcp " + text + ": " + ec.message());
    const std::string where =
        "listen tcp " + (address.is_unspecified() ? std::string() : address.is_v6() ? "[" + text + "]" : text) + ":" +
        portText;
    const tcp::endpoint ep(address, impl_->options.port);
    tcp::acceptor a(io);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6() && address.is_unspecified()) a.set_option(net::ip::v6_only(false), ec);
    if (!ec && !address.is_unspecified()) {
      // The LAN address may be configured after the daemon starts.
      const int one = 1;
      (void)::setsockopt(a.native_handle(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    }
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      const std::string why = ec.message();
      for (auto& open : impl_->acceptors) open.close(ec);
      impl_->acceptors.clear();
      return fail(where + ": bind: " + why);
    }
    impl_->acceptors.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
    impl_->retry.push_back(std::make_unique<net::steady_timer>(io));
    impl_->accept(i);
  }
  for (auto& loop : impl_->loops) {
    impl_->work.emplace_back(loop->io.get_executor());
    impl_->sweep(*loop);
    impl_->threads.emplace_back(
        [&io = loop->io, name = impl_->options.threadName + "-io-" + std::to_string(impl_->threads.size())] {
          nameThread(name);
          runLoop(io);
        });
  }
  return {};
}

unsigned short HttpServer::port() const {
  if (impl_->acceptors.empty()) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptors.front().local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<> HttpServer::Shutdown(std::chrono::milliseconds grace) {
  if (impl_->stopping.exchange(true)) return {};
  net::post(impl_->loops.front()->io, [this] {
    beast::error_code ignored;
    for (auto& a : impl_->acceptors) a.close(ignored);
    for (auto& t : impl_->retry) t->cancel();
  });
  for (auto& loop : impl_->loops) {
    net::post(loop->io, [&l = *loop] {
      std::vector<std::shared_ptr<HttpConnection>> all;
      for (auto& [_, c] : l.open) all.push_back(c);
      for (auto& c : all) c->stopIfIdle();
    });
  }
  bool drained;
  {
    std::unique_lock lock(impl_->mu);
    drained = impl_->idle.wait_for(lock, grace, [&] { return impl_->connections == 0; });
  }
  if (!drained) impl_->pool->stop();  // queued requests are dropped; running ones finish
  impl_->work.clear();
  for (auto& loop : impl_->loops) loop->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  if (!drained) impl_->slowPool->stop();
  impl_->pool->join();
  impl_->pool.reset();
  impl_->slowPool->join();
  for (auto& loop : impl_->loops) loop->open.clear();
  if (!drained) return fail("context deadline exceeded");
  return {};
}

}  // namespace zz::web
