#pragma once

#include <chrono>
#include <stop_token>
#include <string>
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
// `Post "<url>": Callback aborted`), so a loop being stopped never waits out the time limit.
Result<HttpReply> PostJSONUntil(const std::string& url, const HttpHeaders& headers, const std::string& body,
                                std::chrono::milliseconds timeout, std::stop_token stop);

}  // namespace zz::host
