#include "host/http_client.h"

#include <cstdio>
#include <optional>

#include "core/text.h"
#include "host/exec.h"

// Requests are made by the curl command, which every installation has (the package depends on
// it): linking libcurl with its TLS library would double the size of the executable. What the
// request carries (address, headers, body) reaches curl as a configuration on its standard
// input, never on its command line, where other users of the machine could read it.
namespace zz::host {
namespace {

// Answers this program reads (the cloud's, update manifests) are small; a peer sending more is
// cut off rather than allowed to fill the memory.
constexpr std::size_t kMaxCollectedBody = 4 << 20;

// curl writes the status to standard error after this marker, apart from the body.
constexpr std::string_view kStatusMarker = "zz-http-status:";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters of a host name or IPv4 address (RFC 3986 reg-name, percent escapes checked apart).
bool isHostChar(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Percent signs must start an escape of two hex digits.
bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  return true;
}

// The lower-case scheme of an absolute URL with a host (scheme://[user@]host[:port][/path][?query][#fragment]),
// or nullopt when url is not one.
std::optional<std::string> schemeOf(std::string_view url) {
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  if (!escapesValid(url)) return std::nullopt;

  const std::size_t colon = url.find("://");
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : authority.substr(1, close - 1))
      if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : host)
      if (!isHostChar(c)) return std::nullopt;
  }
  if (host.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (!isDigit(c)) return std::nullopt;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return text::toLower(std::string(scheme));
}

bool isValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The URL checked before curl sees it; the error carries prefix.
Result<> checkURL(const std::string& url, const std::string& prefix) {
  const auto scheme = schemeOf(url);
  if (!scheme) return fail(prefix + ": invalid URL");
  if (*scheme != "http" && *scheme != "https") return fail(prefix + ": unsupported protocol scheme " + text::quote(*scheme));
  return {};
}

// One line of a curl configuration: name = "value", with the value quoted the way curl reads
// it back (backslash escapes; a line break would end the line).
void addOption(std::string& config, std::string_view name, std::string_view value) {
  config.append(name).append(" = \"");
  for (char c : value) {
    switch (c) {
      case '\\': config += "\\\\"; break;
      case '"': config += "\\\""; break;
      case '\n': config += "\\n"; break;
      case '\r': config += "\\r"; break;
      case '\t': config += "\\t"; break;
      case '\v': config += "\\v"; break;
      default: config += c;
    }
  }
  config += "\"\n";
}

std::string seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(d.count() / 1000),
                static_cast<long long>(d.count() % 1000));
  return buf;
}

struct Transfer {
  std::string config;  // the request: URL, headers, body
  std::chrono::milliseconds timeout{0};
  long lowSpeedBytesPerSec = 0;
  std::chrono::seconds lowSpeedTime{0};
  std::stop_token stop;
};

// curl's own account of a failure: the text of its "curl: (N) text" line.
std::optional<std::string> curlError(std::string_view err) {
  const std::size_t at = err.rfind("curl: (");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = err.substr(at);
  line = line.substr(0, line.find('\n'));
  const std::size_t close = line.find(") ");
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(close + 2));
}

// Runs curl for one transfer; the body goes to sink. Returns the HTTP status or the failure's
// reason (without the "Post "<url>": " prefix). `refused` names why the sink gave up.
Result<long> perform(const Transfer& t, const BodySink& sink, const std::string& refused) {
  std::vector<std::string> args = {"-q", "--silent", "--show-error", "--globoff", "--proto", "=http,https",
                                   "--write-out", "%{stderr}" + std::string(kStatusMarker) + "%{http_code}\\n"};
  if (t.timeout.count() > 0) args.insert(args.end(), {"--max-time", seconds(t.timeout)});
  if (t.lowSpeedBytesPerSec > 0)
    args.insert(args.end(), {"--speed-limit", std::to_string(t.lowSpeedBytesPerSec), "--speed-time",
                             std::to_string(t.lowSpeedTime.count())});
  args.insert(args.end(), {"--config", "-"});

  bool sinkRefused = false;
  RunOptions options;
  options.input = t.config;
  options.stop = t.stop;
  options.outputSink = [&](std::string_view piece) { return sink(piece) || !(sinkRefused = true); };
  // curl keeps its own time; this only guards against a curl that hangs regardless.
  if (t.timeout.count() > 0) options.timeout = t.timeout + std::chrono::seconds(10);
  RunOutput out = systemRunner().execute("curl", args, options);

  if (t.stop.stop_requested() && !out.status) return fail("request stopped");
  if (sinkRefused) return fail(refused);
  const std::string& err = out.errorOutput;
  if (!out.status) {
    if (auto reason = curlError(err)) return fail(*reason);
    return fail(out.status.error().root());
  }
  const std::size_t at = err.rfind(kStatusMarker);
  long status = 0;
  if (at != std::string::npos) status = std::strtol(err.c_str() + at + kStatusMarker.size(), nullptr, 10);
  if (status <= 0) return fail("no HTTP answer");
  return status;
}

}  // namespace

bool IsValidURL(const std::string& url) { return schemeOf(url).has_value(); }

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  return post(url, headers, body, timeout, {});
}

Result<HttpReply> HttpClient::get(const std::string& url, const GetLimits& limits, std::size_t maxBody) {
  HttpReply reply;
  bool tooLarge = false;
  auto status = get(url, [&](std::string_view piece) {
    if (reply.body.size() + piece.size() > maxBody) return !(tooLarge = true);
    reply.body.append(piece);
    return true;
  }, limits);
  if (tooLarge) return fail("Get " + text::quote(url) + ": body larger than " + std::to_string(maxBody) + " bytes");
  if (!status) return std::unexpected(status.error());
  reply.status = *status;
  return reply;
}

Result<HttpReply> CurlHttpClient::post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                                       std::chrono::milliseconds timeout, std::stop_token stop) {
  const std::string prefix = "Post " + text::quote(url);
  if (auto ok = checkURL(url, prefix); !ok) return std::unexpected(ok.error());
  // A configuration line cannot carry a NUL byte.
  if (body.find('\0') != std::string::npos) return fail(prefix + ": body contains a NUL byte");

  Transfer t{.timeout = timeout, .stop = stop};
  addOption(t.config, "url", url);
  for (const auto& [name, value] : headers) {
    // A line break in a value would start a header of its own.
    if (!isValidHeader(name, value)) return fail(prefix + ": invalid header field " + text::quote(name));
    addOption(t.config, "header", value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl waits for "100 Continue" before sending larger bodies.
  addOption(t.config, "header", "Expect:");
  addOption(t.config, "data-raw", body);

  HttpReply reply;
  auto collect = [&reply](std::string_view piece) {
    if (reply.body.size() + piece.size() > kMaxCollectedBody) return false;
    reply.body.append(piece);
    return true;
  };
  auto status = perform(t, collect, "answer larger than " + std::to_string(kMaxCollectedBody) + " bytes");
  if (!status) return fail(Error::wrap(prefix, status.error()));
  reply.status = *status;
  return reply;
}

Result<long> CurlHttpClient::get(const std::string& url, const BodySink& sink, const GetLimits& limits) {
  const std::string prefix = "Get " + text::quote(url);
  if (auto ok = checkURL(url, prefix); !ok) return std::unexpected(ok.error());
  Transfer t{.timeout = limits.timeout, .lowSpeedBytesPerSec = limits.lowSpeedBytesPerSec,
             .lowSpeedTime = limits.lowSpeedTime};
  addOption(t.config, "url", url);
  auto status = perform(t, sink, "transfer given up by the receiver");
  if (!status) return fail(Error::wrap(prefix, status.error()));
  return status;
}

HttpClient& systemHttpClient() {
  static CurlHttpClient client;
  return client;
}

}  // namespace zz::host
