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

// POSTs body to an http or https URL and returns the status and whole body of the answer,
// whatever the status. timeout limits the whole exchange; redirects are not followed; TLS
// peers are verified. Failures read `Post "<url>": <reason>`.
Result<HttpReply> PostJSON(const std::string& url, const HttpHeaders& headers, const std::string& body,
                           std::chrono::milliseconds timeout);
// The same, given up within about a second once `stop` is set (the failure then reads
// `Post "<url>": request stopped`), so a loop being stopped never waits out the time limit.
Result<HttpReply> PostJSONUntil(const std::string& url, const HttpHeaders& headers, const std::string& body,
                                std::chrono::milliseconds timeout, std::stop_token stop);

// Limits of a GET. A zero timeout means none; with lowSpeedBytesPerSec set, a transfer slower
// than that for lowSpeedTime is given up.
struct GetLimits {
  std::chrono::milliseconds timeout{0};
  long lowSpeedBytesPerSec = 0;
  std::chrono::seconds lowSpeedTime{0};
};

// Receives the body piece by piece; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

// GETs an http or https URL, streaming the body into sink whatever the status, which is
// returned. Redirects are not followed; TLS peers are verified. Failures read
// `Get "<url>": <reason>`.
Result<long> Get(const std::string& url, const BodySink& sink, const GetLimits& limits);
// The same, collecting a body of at most maxBody bytes.
Result<HttpReply> Get(const std::string& url, const GetLimits& limits, std::size_t maxBody);

}  // namespace zz::host
