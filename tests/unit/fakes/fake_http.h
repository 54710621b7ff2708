#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/http_client.h"

namespace zz::test {

// An HttpClient for unit tests: records every request in order and answers from a script.
// A URL without an answer of its own gets `fallback`; without one, the request fails like an
// unreachable peer: `Get "<url>": connection refused`.
//
//   FakeHttpClient http;
//   http.on("http://upd.test/manifest.json", host::HttpReply{200, "{...}"});
//   ... code under test ...
//   ASSERT_EQ(http.requests().size(), 1u);
class FakeHttpClient : public host::HttpClient {
 public:
  struct Request {
    std::string method;  // "POST" or "GET"
    std::string url;
    host::HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds timeout{0};  // a GET's limits.timeout
    host::GetLimits limits;                // GET only
  };

  using host::HttpClient::get;
  using host::HttpClient::post;

  FakeHttpClient& on(const std::string& url, Result<host::HttpReply> reply) {
    std::scoped_lock lock(mu_);
    answers_.insert_or_assign(url, std::move(reply));
    return *this;
  }
  // The answer for every URL without one of its own.
  FakeHttpClient& fallback(Result<host::HttpReply> reply) {
    std::scoped_lock lock(mu_);
    fallback_ = std::move(reply);
    return *this;
  }
  // Forgets the answer for url, which then gets the fallback.
  FakeHttpClient& forget(const std::string& url) {
    std::scoped_lock lock(mu_);
    answers_.erase(url);
    return *this;
  }
  // Forgets every answer: all requests fail from now on.
  void clear() {
    std::scoped_lock lock(mu_);
    answers_.clear();
    fallback_.reset();
  }
  // Runs inside each request, before it is answered.
  std::function<void(const Request&)> during;

  std::vector<Request> requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  std::vector<std::string> urls(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.method == method) out.push_back(r.url);
    return out;
  }
  // Waits up to `within` for n requests to have been made.
  bool waitFor(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return made_.wait_for(lock, within, [&] { return requests_.size() >= n; });
  }

  Result<host::HttpReply> post(const std::string& url, const host::HttpHeaders& headers, const std::string& body,
                               std::chrono::milliseconds timeout, std::stop_token) override {
    return answer({"POST", url, headers, body, timeout, {}}, "Post");
  }

  // The body reaches sink in two pieces, as a network would deliver it.
  Result<long> get(const std::string& url, const host::BodySink& sink, const host::GetLimits& limits) override {
    auto reply = answer({"GET", url, {}, "", limits.timeout, limits}, "Get");
    if (!reply) return std::unexpected(reply.error());
    const std::string_view body = reply->body;
    if (!sink(body.substr(0, body.size() / 2)) || !sink(body.substr(body.size() / 2)))
      return fail("Get \"" + url + "\": transfer given up by the receiver");
    return reply->status;
  }

 private:
  Result<host::HttpReply> answer(Request request, const char* verb) {
    if (during) during(request);
    std::scoped_lock lock(mu_);
    requests_.push_back(request);
    made_.notify_all();
    if (auto it = answers_.find(request.url); it != answers_.end()) return it->second;
    if (fallback_) return *fallback_;
    return fail(std::string(verb) + " \"" + request.url + "\": connection refused");
  }

  mutable std::mutex mu_;
  mutable std::condition_variable made_;
  std::map<std::string, Result<host::HttpReply>> answers_;  // guarded by mu_
  std::optional<Result<host::HttpReply>> fallback_;         // guarded by mu_
  std::vector<Request> requests_;                           // guarded by mu_
};

}  // namespace zz::test
