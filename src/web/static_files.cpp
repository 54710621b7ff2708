/*
 * Turns a URL path into an HTTP answer from a directory on disk. StaticFiles and Dashboard build
 * handlers that cut their prefix off the request path and pass the rest to serveFile. That decodes
 * and cleans the path, joins it to the root and lets stat decide between 404, a redirect, a
 * listing or sendFile. sendFile then settles the conditional and range headers. The handlers hold
 * only their own copies of the prefix and root and change neither, so requests share no mutable
 * state here.
 */
#include "web/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <map>
#include <vector>

#include "core/text.h"

namespace zz::web {

namespace fs = std::filesystem;

namespace {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The whole text must match this one format, with nothing after it. Anything else, an empty header
// included, gives nullopt, which sendFile treats as no condition. timegm reads the fields as UTC,
// where mktime would shift them by the local time zone.
std::optional<std::time_t> parseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The slash stays as it is because
// listDirectory marks directories with one at the end. The unsigned type keeps c >> 4 within 0 to
// 15, a valid index into kHex.
std::string urlEscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void notFound(Response& res) { res.text(404, "404 page not found"); }

void listDirectory(Response& res, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) {
    res.text(500, "Error reading directory");
    return;
  }
  // The directory iterator gives no particular order, so sorting keeps the listing stable.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // Each name is escaped twice for two contexts: "a b&c.txt" becomes "a%20b%26c.txt" in the link
  // and "a b&amp;c.txt" in the text. A quote in a name turns into %22 and so cannot end the href
  // attribute.
  for (const auto& n : names) body += "<a href=\"" + urlEscapePath(n) + "\">" + htmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// One "bytes=a-b" range of a file of `size` bytes; nullopt for none or several.
struct Range {
  std::uint64_t start, length;
};
// None means the header is ignored and the whole file goes out with 200, Ok leads to 206 and
// Unsatisfiable to 416. `out` is set only for Ok.
enum class RangeResult { None, Ok, Unsatisfiable };
RangeResult parseRange(std::string_view header, std::uint64_t size, Range& out) {
  if (header.empty() || header.substr(0, 6) != "bytes=") return RangeResult::None;
  std::string_view spec = text::trimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::None;  // several: send it all
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  // Accepts a number only if it fills the whole piece. Signs, trailing characters and values too
  // large for 64 bits fail, and the callers below then ignore the header.
  auto num = [](std::string_view s, std::uint64_t& v) {
    s = text::trimSpace(s);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  std::uint64_t a = 0, b = 0;
  if (dash == 0) {  // the last b bytes
    if (!num(spec.substr(1), b)) return RangeResult::None;
    if (b == 0) return RangeResult::Unsatisfiable;
    // Asking for more than the file holds gives all of it: with size 1000, "bytes=-100" yields
    // {900, 100} and "bytes=-5000" yields {0, 1000}.
    b = std::min(b, size);
    out = {size - b, b};
    return RangeResult::Ok;
  }
  if (!num(spec.substr(0, dash), a)) return RangeResult::None;
  // This also catches each "a-" or "a-b" range on an empty file, so size - 1 below cannot wrap
  // around.
  if (a >= size) return RangeResult::Unsatisfiable;
  std::uint64_t last = size - 1;
  if (dash + 1 < spec.size()) {
    if (!num(spec.substr(dash + 1), b) || b < a) return RangeResult::None;
    // An end past the file is cut to the last byte: with size 1000, "bytes=990-2000" gives last =
    // 999 and the range {990, 10}. With no number after the dash, last stays at the end of the
    // file.
    last = std::min(b, size - 1);
  }
  out = {a, last - a + 1};
  return RangeResult::Ok;
}

void sendFile(const Request& req, Response& res, const fs::path& file, const struct stat& st) {
  const std::time_t mtime = st.st_mtime;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  res.headers.set("Last-Modified", httpDate(mtime));
  res.headers.set("Accept-Ranges", "bytes");
  if (req.method == "GET" || req.method == "HEAD") {
    // Both times are whole seconds, so a client that sends back the Last-Modified value it was
    // given gets 304. This comes before the range check, so an unchanged file answers 304 even
    // when a Range header is present.
    if (auto since = parseHTTPDate(req.header("If-Modified-Since")); since && mtime <= *since) {
      res.status = 304;
      return;
    }
  }
  res.headers.set("Content-Type", contentTypeFor(file));
  Range range{};
  const auto r = parseRange(req.header("Range"), size, range);
  if (r == RangeResult::Unsatisfiable) {
    res.headers.set("Content-Range", "bytes */" + std::to_string(size));
    res.text(416, "invalid range: failed to overlap");
    return;
  }
  if (r == RangeResult::Ok) {
    std::ifstream in(file, std::ios::binary);
    std::string part(range.length, '\0');
    in.seekg(static_cast<std::streamoff>(range.start));
    // The size comes from an earlier stat. If the file has shrunk since then, the read falls short
    // and the request fails instead of sending padding bytes.
    if (!in.read(part.data(), static_cast<std::streamsize>(range.length))) {
      res.text(500, "Internal server error");
      return;
    }
    res.status = 206;
    res.headers.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
    res.body = std::move(part);
    return;
  }
  res.status = 200;
  // Only the name is handed on here; the file is not read into memory as a range is.
  res.bodyFile = file.string();
}

}  // namespace

// Keeps a stack of segments: ".." pops one, or does nothing when the stack is empty, which is why
// the result cannot climb above the root. Empty and "." segments are dropped, and with them a
// trailing slash: "/docs/" gives "/docs". Callers that care about that slash must look at the path
// before cleaning.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    auto seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string contentTypeFor(const fs::path& file) {
  // Built once on the first call and only read afterwards, so concurrent requests can share it.
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".otf", "font/otf"},                  {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},                 {".wav", "audio/wav"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".gz", "application/gzip"},           {".webmanifest", "application/manifest+json"},
  };
  // Only the last extension counts, in lower case: "LOGO.PNG" looks up ".png" and "a.tar.gz" looks
  // up ".gz".
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void serveFile(const Request& req, Response& res, const fs::path& root, std::string_view relPath) {
  const std::string decoded = percentDecode(relPath);
  // A decoded NUL or the like never names a file.
  if (decoded.find('\0') != std::string::npos) return notFound(res);
  // Cleaning must follow decoding. In "/%2e%2e/x" the dots only become a ".." segment once
  // decoded, and cleaning then yields "/x".
  const std::string clean = cleanPath(decoded);
  // The leading slash has to go, because joining an absolute path with / would replace the root
  // instead of extending it.
  const fs::path file = root / clean.substr(1);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return notFound(res);
  if (S_ISDIR(st.st_mode)) {
    // Tests the decoded path, since cleanPath has already removed the trailing slash from `clean`.
    if (decoded.empty() || decoded.back() != '/') {
      // Relative links inside the directory need the slash.
      res.status = 301;
      // The target is relative and built from the last segment of the request path, so it holds
      // under whatever prefix was stripped: "/files/docs" with query "a=1" redirects to
      // "docs/?a=1".
      std::string base = req.path.substr(req.path.rfind('/') + 1);
      res.headers.set("Location", base + "/" + (req.query.empty() ? "" : "?" + req.query));
      return;
    }
    const fs::path index = file / "index.html";
    struct stat ist {};
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) return sendFile(req, res, index, ist);
    return listDirectory(res, file);
  }
  // Pipes, sockets and devices are refused, as reading one could block or never end.
  if (!S_ISREG(st.st_mode)) return notFound(res);
  sendFile(req, res, file, st);
}

Handler StaticFiles(std::string prefix, fs::path root) {
  return [prefix = std::move(prefix), root = std::move(root)](Request& req, Response& res) {
    // The prefix is cut by length and not compared, so the route must only pass paths that begin
    // with it. The min keeps substr from throwing on a shorter path.
    std::string rest = req.path.substr(std::min(prefix.size(), req.path.size()));
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
    serveFile(req, res, root, rest);
  };
}

Handler Dashboard(fs::path appDir) {
  return [appDir = std::move(appDir)](Request& req, Response& res) {
    std::string rest = req.path.substr(std::min<std::size_t>(6, req.path.size()));  // after "/admin"
    if (rest.empty() || rest == "/") rest = "/index.html";
    const fs::path wanted = appDir / cleanPath(percentDecode(rest)).substr(1);
    std::error_code ec;
    // A path like "/adminx" leaves "x", with no slash in front, and gets the application page
    // instead of a file lookup. An error from exists counts as not found and ends there too.
    if (rest.front() == '/' && fs::exists(wanted, ec)) return serveFile(req, res, appDir, rest);
    // The application's own routes ("/admin/settings/users") load the application.
    const fs::path index = appDir / "index.html";
    auto html = text::readFile(index.string());
    if (!html) return notFound(res);
    res.status = 200;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(*html);
  };
}

fs::path chooseDashboardDir(const fs::path& baseDir) {
  std::error_code ec;
  const fs::path wisp = baseDir / "admin-wisp" / "dist";
  if (fs::exists(wisp, ec)) return wisp;
  // Returned without a check. If it is missing as well, Dashboard answers 404.
  return baseDir / "admin" / "dist";
}

}  // namespace zz::web
