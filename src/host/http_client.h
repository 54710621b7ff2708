#pragma once

#include <chrono>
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

}  // namespace zz::host
