#include "web/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "web/router.h"

namespace zz::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  const auto v4 = addr.is_v6() ? net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()) : addr.to_v4();
  return v4.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

class HttpConnection;

struct HttpServer::Impl {
  Impl(const Router& r, Handler h, Options o)
      : router(r), handler(std::move(h)), options(std::move(o)), acceptor(io), pool(options.workers) {}

  const Router& router;
  Handler handler;
  Options options;
  net::io_context io;
  tcp::acceptor acceptor;
  net::thread_pool pool;
  std::vector<std::thread> threads;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable idle;
  std::set<std::shared_ptr<HttpConnection>> connections;  // guarded by mu

  void accept();
  void remove(const std::shared_ptr<HttpConnection>& c) {
    std::scoped_lock lock(mu);
    connections.erase(c);
    if (connections.empty()) idle.notify_all();
  }
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpointText(ep);
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // From the server's shutdown: an idle connection closes now, a busy one after its answer.
  void stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }

 private:
  void readHeader() {
    if (server_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The route decides the body limit once the header is in; the parser would otherwise
    // refuse a large Content-Length while still reading the header.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(requests_ == 0 ? server_.options.readTimeout : server_.options.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      // A request we cannot parse gets a plain answer; a peer that left or stalled gets none.
      if (ec == http::error::header_limit) return refuseMalformed(http::status::request_header_fields_too_large);
      if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuseMalformed(http::status::bad_request);
      return close();
    }
    busy_ = true;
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
    inline_ = m.nonBlocking || (req_.method == "OPTIONS" && req_.headers.has("Access-Control-Request-Method"));
    limit_ = m.bodyLimit;
    parser_->body_limit(limit_);

    stream_.expires_after(server_.options.readTimeout);
    if (beast::iequals(msg[http::field::expect], "100-continue") && !tooLargeUpFront()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    if (tooLargeUpFront()) return onBody(http::error::body_limit);
    readBody();
  }

  void refuseMalformed(http::status status) {
    auto out = std::make_shared<http::response<http::string_body>>(status, 11);
    out->set(http::field::content_type, "text/plain; charset=utf-8");
    out->set(http::field::connection, "close");
    out->body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
    out->prepare_payload();
    stream_.expires_after(server_.options.writeTimeout);
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code, std::size_t) {
      self->lingerClose();
    });
  }

  bool tooLargeUpFront() const {
    auto len = parser_->content_length();
    return len && *len > limit_;
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The rest of the body is never read, so the connection cannot carry another request.
      req_.bodyTooLarge = true;
      keepAlive_ = false;
    } else if (ec) {
      if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuseMalformed(http::status::bad_request);
      return close();
    } else {
      req_.body = std::move(parser_->get().body());
      keepAlive_ = parser_->get().keep_alive();
    }
    ++requests_;
    auto run = [self = shared_from_this()] {
      auto res = std::make_shared<Response>();
      try {
        self->server_.handler(self->req_, *res);
      } catch (const std::exception& e) {
        log::def().error("http: handler failed", {{"path", self->req_.path}, {"error", e.what()}});
        *res = Response{};
        res->text(500, "Internal server error");
      }
      net::dispatch(self->stream_.get_executor(), [self, res] { self->respond(std::move(*res)); });
    };
    if (inline_) run();
    else net::post(server_.pool, std::move(run));
  }

  template <class Body>
  void fill(http::response<Body>& out, Response& res) {
    out.result(res.status);
    for (const auto& [k, v] : res.headers.fields()) out.insert(k, v);
    out.keep_alive(keepAlive_ && !server_.stopping);
  }

  void respond(Response res) {
    if (res.upgrade) {
      // The websocket side takes the socket over; the connection ends here without a word.
      const int fd = ::dup(stream_.socket().native_handle());
      beast::error_code ignored;
      stream_.socket().close(ignored);
      if (fd >= 0) res.upgrade(fd, req_);
      return finish();
    }
    stream_.expires_after(server_.options.writeTimeout);
    if (req_.method == "HEAD") {
      // The headers a GET would get, the length included, and no body.
      std::uint64_t length = res.body.size();
      if (res.bodyFile) {
        struct stat st {};
        length = ::stat(res.bodyFile->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (res.removeBodyFile) ::unlink(res.bodyFile->c_str());
      }
      auto out = std::make_shared<http::response<http::empty_body>>();
      fill(*out, res);
      out->content_length(length);
      http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
        self->afterWrite(ec, out->keep_alive());
      });
      return;
    }
    if (res.bodyFile) {
      auto out = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      out->body().open(res.bodyFile->c_str(), beast::file_mode::scan, ec);
      if (res.removeBodyFile) ::unlink(res.bodyFile->c_str());  // the open file stays readable
      if (ec) {
        log::def().error("http: cannot open reply file", {{"path", req_.path}, {"error", ec.message()}});
        Response err;
        err.text(500, "Internal server error");
        return respond(std::move(err));
      }
      fill(*out, res);
      out->prepare_payload();
      http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
        self->afterWrite(ec, out->keep_alive());
      });
      return;
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    fill(*out, res);
    out->body() = std::move(res.body);
    out->prepare_payload();
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      self->afterWrite(ec, out->keep_alive());
    });
  }

  void afterWrite(beast::error_code ec, bool keepAlive) {
    busy_ = false;
    if (ec) return close();
    if (!keepAlive) return req_.bodyTooLarge ? lingerClose() : close();
    readHeader();
  }

  // The peer may still be sending the body we refused to read; closing now would reset the
  // connection and could destroy our answer before the peer reads it. So: stop sending, drain
  // for a moment, then close.
  void lingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(3));
    drain();
  }

  void drain() {
    auto buf = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    finish();
  }

  void finish() {
    busy_ = false;
    server_.remove(shared_from_this());
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  Request req_;
  std::size_t limit_ = kMaxBodyBytes;
  std::size_t requests_ = 0;
  bool inline_ = false;
  bool keepAlive_ = false;
  bool busy_ = false;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors and the like: keep accepting; the peer sees a reset.
      log::def().warn("http: accept failed", {{"error", ec.message()}});
    } else if (!stopping) {
      auto c = std::make_shared<HttpConnection>(*this, std::move(socket));
      {
        std::scoped_lock lock(mu);
        connections.insert(c);
      }
      c->start();
    }
    if (!stopping) accept();
  });
}

HttpServer::HttpServer(const Router& router, Handler handler, Options options)
    : impl_(std::make_unique<Impl>(router, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { (void)Shutdown(std::chrono::milliseconds(0)); }

Result<> HttpServer::Start() {
  auto& a = impl_->acceptor;
  beast::error_code ec;
  const auto address = net::ip::make_address(impl_->options.address, ec);
  if (ec) return fail("listen tcp " + impl_->options.address + ": " + ec.message());
  const tcp::endpoint ep(address, impl_->options.port);
  const std::string where = "listen tcp " + (impl_->options.address == "0.0.0.0" ? std::string() : impl_->options.address) +
                            ":" + std::to_string(impl_->options.port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string why = ec.message();
    a.close(ec);
    return fail(where + ": bind: " + why);
  }
  impl_->accept();
  impl_->work.emplace(impl_->io.get_executor());
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->options.ioThreads); ++i)
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  return {};
}

unsigned short HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<> HttpServer::Shutdown(std::chrono::milliseconds grace) {
  if (impl_->stopping.exchange(true)) return {};
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    std::scoped_lock lock(impl_->mu);
    open.assign(impl_->connections.begin(), impl_->connections.end());
  }
  for (auto& c : open) c->stop();
  open.clear();
  bool drained;
  {
    std::unique_lock lock(impl_->mu);
    drained = impl_->idle.wait_for(lock, grace, [&] { return impl_->connections.empty(); });
  }
  if (!drained) impl_->pool.stop();  // queued requests are dropped; running ones finish
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->pool.join();
  {
    std::scoped_lock lock(impl_->mu);
    impl_->connections.clear();
  }
  if (!drained) return fail("context deadline exceeded");
  return {};
}

}  // namespace zz::web
