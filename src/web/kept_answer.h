#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "web/http.h"

namespace zz::db {
class Database;
}

namespace zz::web {

// The last answer of a read that depends on the database alone, kept with the database's write
// count from before it was read. While nothing has been written since, a request is answered
// from it on the I/O thread, without a hand-off to a worker or a read; the first request after
// a write reads again, and so does the first after `maxAge`, so that a change made to the file
// by another program shows soon too. For routes registered with RouteOptions::loopFirst.
class KeptAnswer {
 public:
  explicit KeptAnswer(const db::Database& db, std::chrono::steady_clock::duration maxAge = std::chrono::seconds(1))
      : db_(db), maxAge_(maxAge) {}

  // The whole of it: answers from the kept copy, or hands the request on to a worker, or runs
  // `read` (which fills res) and keeps what it answered.
  void respond(const Request& req, Response& res, const std::function<void()>& read);

  // The steps of respond().
  // True when the request is dealt with: answered from the kept copy, or, on the I/O thread
  // with no current copy, handed on to a worker (Response::toWorker).
  bool serve(const Request& req, Response& res) const;
  // The write count to keep an answer with; take it before reading.
  std::uint64_t count() const;
  // Keeps a 200 answer (its status, content type and body).
  void keep(std::uint64_t count, const Response& res);

 private:
  const db::Database& db_;
  const std::chrono::steady_clock::duration maxAge_;
  mutable std::mutex mu_;
  bool valid_ = false;  // guarded by mu_
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point keptAt_;
  std::string contentType_;
  std::string body_;
};

}  // namespace zz::web
