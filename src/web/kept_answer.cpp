#include "web/kept_answer.h"

#include "core/db/database.h"

namespace zz::web {

bool KeptAnswer::serve(const Request& req, Response& res) const {
  const std::uint64_t now = db_.writeCount();
  {
    std::scoped_lock lock(mu_);
    if (valid_ && count_ == now && std::chrono::steady_clock::now() - keptAt_ < maxAge_) {
      res.status = 200;
      res.headers.set("Content-Type", contentType_);
      res.body = body_;
      return true;
    }
  }
  if (!req.onLoop) return false;
  res.toWorker = true;
  return true;
}

void KeptAnswer::respond(const Request& req, Response& res, const std::function<void()>& read) {
  if (serve(req, res)) return;
  const auto before = count();  // before the read: a write during it makes the copy stale
  read();
  keep(before, res);
}

std::uint64_t KeptAnswer::count() const { return db_.writeCount(); }

void KeptAnswer::keep(std::uint64_t count, const Response& res) {
  if (res.status != 200 || res.bodyFile || res.upgrade) return;
  std::scoped_lock lock(mu_);
  // A slower reader that started earlier must not replace a newer copy.
  if (valid_ && count_ > count) return;
  valid_ = true;
  count_ = count;
  keptAt_ = std::chrono::steady_clock::now();
  contentType_ = res.headers.get("Content-Type");
  body_ = res.body;
}

}  // namespace zz::web
