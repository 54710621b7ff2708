#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zz::host {

struct HttpReply {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether url is an absolute URL that a request can be built for.
bool IsValidURL(const std::string& url);

// Limits of a GET. A zero timeout means none; with lowSpeedBytesPerSec set, a transfer slower
// than that for lowSpeedTime is given up.
struct GetLimits {
  std::chrono::milliseconds timeout{0};
  long lowSpeedBytesPerSec = 0;
  std::chrono::seconds lowSpeedTime{0};
};

// Receives the body piece by piece; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

// Every outbound HTTP request of the daemon goes through one of these, so unit tests can put
// a fake in its place (tests/unit/fakes/fake_http.h). Redirects are not followed; TLS peers
// are verified.
class HttpClient {
 public:
  virtual ~HttpClient();

  // POSTs body to an http or https URL and returns the status and whole body of the answer,
  // whatever the status. timeout limits the whole exchange; once `stop` is set the request is
  // given up within about a second (the failure then reads `Post "<url>": request stopped`),
  // so a loop being stopped never waits out the time limit. Failures read `Post "<url>": <reason>`.
  virtual Result<HttpReply> post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                                 std::chrono::milliseconds timeout, std::stop_token stop) = 0;
  Result<HttpReply> post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                         std::chrono::milliseconds timeout);

  // GETs an http or https URL, streaming the body into sink whatever the status, which is
  // returned. Failures read `Get "<url>": <reason>`.
  virtual Result<long> get(const std::string& url, const BodySink& sink, const GetLimits& limits) = 0;
  // The same, collecting a body of at most maxBody bytes.
  Result<HttpReply> get(const std::string& url, const GetLimits& limits, std::size_t maxBody);
};

// Requests made by the curl command. Stateless, so any number of threads may share one instance.
class CurlHttpClient : public HttpClient {
 public:
  using HttpClient::get;
  using HttpClient::post;
  Result<HttpReply> post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                         std::chrono::milliseconds timeout, std::stop_token stop) override;
  Result<long> get(const std::string& url, const BodySink& sink, const GetLimits& limits) override;
};

// The process-wide real client.
HttpClient& systemHttpClient();

}  // namespace zz::host
