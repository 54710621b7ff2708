#include "host/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/text.h"

namespace zz::host {
namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Answers this program reads (the cloud's, update manifests) are small; a peer sending more is
// cut off rather than allowed to fill the memory.
constexpr std::size_t kMaxCollectedBody = 4 << 20;

size_t collectBody(char* data, size_t size, size_t count, void* userdata) {
  auto& body = *static_cast<std::string*>(userdata);
  if (body.size() + size * count > kMaxCollectedBody) return 0;
  body.append(data, size * count);
  return size * count;
}

// Progress callback: a non-zero answer makes curl give the transfer up.
int stopRequested(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(userdata)->stop_requested() ? 1 : 0;
}

bool isValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The URL's scheme in lower case; nullopt when the URL does not parse. Checked before curl
// sees the URL, because curl would guess "http" for "host/path".
std::optional<std::string> schemeOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text::toLower(scheme);
  curl_free(scheme);
  return out;
}

}  // namespace

bool IsValidURL(const std::string& url) {
  initCurl();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  return curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

namespace {

// Settings shared by every request: http and https only, no redirects, verified TLS peers, no
// signals (requests run on many threads), errors into errbuf.
void commonOptions(CURL* c, const std::string& url, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

// The URL checked the way curl should see it; the error carries prefix.
Result<> checkURL(const std::string& url, const std::string& prefix) {
  const auto scheme = schemeOf(url);
  if (!scheme) return fail(prefix + ": invalid URL");
  if (*scheme != "http" && *scheme != "https") return fail(prefix + ": unsupported protocol scheme " + text::quote(*scheme));
  return {};
}

Result<long> perform(CURL* c, const std::string& prefix, const char* errbuf) {
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(prefix + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t feedSink(char* data, size_t size, size_t count, void* userdata) {
  const auto& sink = *static_cast<const BodySink*>(userdata);
  return sink(std::string_view(data, size * count)) ? size * count : 0;
}

}  // namespace

Result<HttpReply> PostJSON(const std::string& url, const HttpHeaders& headers, const std::string& body,
                           std::chrono::milliseconds timeout) {
  return PostJSONUntil(url, headers, body, timeout, {});
}

Result<HttpReply> PostJSONUntil(const std::string& url, const HttpHeaders& headers, const std::string& body,
                                std::chrono::milliseconds timeout, std::stop_token stop) {
  initCurl();
  const std::string prefix = "Post " + text::quote(url);
  if (auto ok = checkURL(url, prefix); !ok) return std::unexpected(ok.error());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto addLine = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();  // grown now owns the old nodes
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    // A line break in a value would start a header of its own.
    if (!isValidHeader(name, value)) return fail(prefix + ": invalid header field " + text::quote(name));
    if (!addLine(value.empty() ? name + ";" : name + ": " + value)) return fail(prefix + ": out of memory");
  }
  // Without this curl waits for "100 Continue" before sending larger bodies.
  if (!addLine("Expect:")) return fail(prefix + ": out of memory");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(prefix + ": cannot create request");
  CURL* c = curl.get();

  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  commonOptions(c, url, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopRequested);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  auto status = perform(c, prefix, errbuf);
  if (!status) return std::unexpected(status.error());
  reply.status = *status;
  return reply;
}

Result<long> Get(const std::string& url, const BodySink& sink, const GetLimits& limits) {
  initCurl();
  const std::string prefix = "Get " + text::quote(url);
  if (auto ok = checkURL(url, prefix); !ok) return std::unexpected(ok.error());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(prefix + ": cannot create request");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  commonOptions(c, url, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  if (limits.lowSpeedBytesPerSec > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, feedSink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  return perform(c, prefix, errbuf);
}

Result<HttpReply> Get(const std::string& url, const GetLimits& limits, std::size_t maxBody) {
  HttpReply reply;
  bool tooLarge = false;
  auto status = Get(url, [&](std::string_view piece) {
    if (reply.body.size() + piece.size() > maxBody) return !(tooLarge = true);
    reply.body.append(piece);
    return true;
  }, limits);
  if (tooLarge) return fail("Get " + text::quote(url) + ": body larger than " + std::to_string(maxBody) + " bytes");
  if (!status) return std::unexpected(status.error());
  reply.status = *status;
  return reply;
}

}  // namespace zz::host
