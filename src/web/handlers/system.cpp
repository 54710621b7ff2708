#include "web/handlers/system.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/build_settings.h"
#include "core/log.h"
#include "core/text.h"

namespace zz::web {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kArchiveRoot = "zovadido-backup";
// The server executable, under its installed name and the name older installations used:
// never put into a backup, never replaced by a restore.
constexpr std::string_view kExecutableNames[] = {"zazozozuro", "zovadido"};

// `rel` (a path relative to the installation, "/"-separated) names the server executable.
bool isServerExecutable(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto name : kExecutableNames)
    if (base == name) return true;
  return false;
}

const char* buildToolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// Architecture names as the dashboard knows them (amd64, arm64, ...).
const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__mips__) && defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string errnoMessage(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + text::errnoText(err);
}

// Lexical clean: "." and empty segments dropped, ".." eats the segment before it, and a
// rooted path never climbs above "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// mkdir -p with mode 0755 for every directory it creates.
Result<> makeDirs(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;  // the leading "/"
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail(errnoMessage("mkdir", cur, err));
  }
  return {};
}

std::optional<std::string> readSmallFile(const std::string& path) {
  auto data = text::readFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// ---- backup ----

struct ArchiveWriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriterDeleter>;
using ArchiveReader = std::unique_ptr<archive, ArchiveReaderDeleter>;
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Writes the installation tree into an open archive, depth first in lexical order.
class TreeWriter {
 public:
  explicit TreeWriter(archive* a) : a_(a) {}

  Result<> walk(const std::string& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      int err = errno;
      return fail(errnoMessage("lstat", path, err));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = writeHeader(path, name, st); !r) return r;
      std::vector<std::string> children;
      if (auto r = listDir(path, children); !r) return r;
      std::sort(children.begin(), children.end());
      for (const auto& child : children)
        if (auto r = walk(path + "/" + child, name + "/" + child); !r) return r;
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // links, sockets, devices are not part of a backup
    if (isServerExecutable(path) && (st.st_mode & 0111)) return {};
    return writeFile(path, name, st);
  }

 private:
  static Result<> listDir(const std::string& path, std::vector<std::string>& out) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      int err = errno;
      return fail(errnoMessage("open", path, err));
    }
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err) return fail(errnoMessage("readdirent", path, err));
    return {};
  }

  Result<> writeHeader(const std::string& path, const std::string& name, const struct stat& st) {
    Entry entry(archive_entry_new());
    if (!entry) return fail("create tar header for " + path + ": out of memory");
    archive_entry_copy_stat(entry.get(), &st);
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    archive_entry_set_pathname(entry.get(), name.c_str());
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN)
      return fail(Error::wrap("write tar header", Error(archive_error_string(a_))));
    return {};
  }

  Result<> writeFile(const std::string& path, const std::string& name, const struct stat& st) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0) {
      int err = errno;
      return fail(errnoMessage("open", path, err));
    }
    if (auto r = writeHeader(path, name, st); !r) return r;
    // The header fixes the size: a file that grows meanwhile (a live database) is cut there,
    // one that shrinks is padded by the archive writer, so the archive stays readable.
    std::int64_t left = st.st_size;
    char buf[64 * 1024];
    while (left > 0) {
      ssize_t n = ::read(in.fd, buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        return fail(Error::wrap("copy " + path, Error(errnoMessage("read", path, err))));
      }
      if (n == 0) break;
      la_ssize_t w = archive_write_data(a_, buf, static_cast<std::size_t>(n));
      if (w < 0) return fail(Error::wrap("copy " + path, Error(archive_error_string(a_))));
      left -= n;
    }
    return {};
  }

  archive* a_;
};

// ---- restore ----

// The parameters of a header value such as `form-data; name="backup"; filename="b.tgz"`,
// names lower-cased; the value before the first ";" goes under "".
std::map<std::string, std::string> headerParams(std::string_view value) {
  std::map<std::string, std::string> out;
  std::size_t i = value.find(';');
  out[""] = text::toLower(std::string(text::trimSpace(value.substr(0, i))));
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string key = text::toLower(std::string(text::trimSpace(value.substr(i, eq - i))));
    i = eq + 1;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val += value[i];
      }
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      val = std::string(text::trimSpace(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    if (!key.empty() && !out.contains(key)) out[key] = std::move(val);
  }
  return out;
}

// The content of the form's file field `field`, or nullopt when the body is not a readable
// multipart/form-data body or has no such file.
std::optional<std::string_view> multipartFile(std::string_view contentType, std::string_view body,
                                              std::string_view field) {
  auto ct = headerParams(contentType);
  if (ct[""] != "multipart/form-data" || !ct.contains("boundary") || ct["boundary"].empty()) return std::nullopt;
  const std::string delim = "--" + ct["boundary"];

  // The first delimiter opens the body or a line after the preamble.
  std::size_t pos;
  if (body.starts_with(delim)) {
    pos = 0;
  } else {
    pos = body.find("\n" + delim);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  for (;;) {
    pos += delim.size();
    if (body.substr(pos).starts_with("--")) return std::nullopt;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos).starts_with("\r\n")) pos += 2;
    else if (body.substr(pos).starts_with("\n")) pos += 1;
    else return std::nullopt;

    // Part headers, up to an empty line.
    std::string disposition;
    for (;;) {
      std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (text::toLower(std::string(text::trimSpace(line.substr(0, colon)))) == "content-disposition")
        disposition = std::string(text::trimSpace(line.substr(colon + 1)));
    }

    // The content runs to the line break before the next delimiter.
    std::size_t next = body.find("\n" + delim, pos);
    if (next == std::string_view::npos) return std::nullopt;
    std::size_t end = next > pos && body[next - 1] == '\r' ? next - 1 : next;
    auto params = headerParams(disposition);
    bool hasFile = (params.contains("filename") && !params["filename"].empty()) ||
                   (params.contains("filename*") && !params["filename*"].empty());
    if (params[""] == "form-data" && params.contains("name") && params["name"] == field && hasFile)
      return body.substr(pos, end - pos);
    pos = next + 1;
  }
}

// The fixed gzip member header: magic, deflate, no reserved flag bits.
bool looksLikeGzip(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 && (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

// What became of one file entry; `error` is the archive's own failure (ArchiveFailed).
struct RestoreWrite {
  enum Outcome { Written, Skipped, ArchiveFailed } outcome;
  std::string error;
};

// Writes an entry's data to `target` through a temporary file beside it, so that the file is
// always either the old or the new one, and a process holding the old one open keeps it.
RestoreWrite restoreFile(archive* a, const std::string& target, const std::string& entryName, mode_t mode) {
  const std::string dir = target.substr(0, target.rfind('/'));
  if (auto r = makeDirs(dir); !r) {
    log::def().error("system: restore mkdir failed", {{"path", entryName}, {"error", r.error()}});
    return {RestoreWrite::Skipped, {}};
  }
  std::string tmp = dir + "/." + target.substr(dir.size() + 1) + ".restore-XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.fd < 0) {
    int err = errno;
    log::def().error("system: restore create file failed",
                     {{"path", entryName}, {"error", errnoMessage("open", target, err)}});
    return {RestoreWrite::Skipped, {}};
  }
  auto discard = [&] { ::unlink(tmp.c_str()); };

  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      discard();
      return {RestoreWrite::ArchiveFailed, archive_error_string(a) ? archive_error_string(a) : "read error"};
    }
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        log::def().error("system: restore write failed",
                         {{"path", entryName}, {"error", errnoMessage("write", target, err)}});
        discard();
        return {RestoreWrite::Skipped, {}};
      }
      done += w;
    }
  }
  // Permission bits only: set-id bits from an uploaded archive are not honoured.
  ::fchmod(out.fd, mode & 0777);
  if (::fsync(out.fd) != 0 || ::close(std::exchange(out.fd, -1)) != 0) {
    int err = errno;
    log::def().error("system: restore write failed", {{"path", entryName}, {"error", errnoMessage("write", target, err)}});
    discard();
    return {RestoreWrite::Skipped, {}};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    log::def().error("system: restore create file failed",
                     {{"path", entryName}, {"error", errnoMessage("open", target, err)}});
    discard();
    return {RestoreWrite::Skipped, {}};
  }
  return {RestoreWrite::Written, {}};
}

}  // namespace

std::map<std::string, std::string> parseMemInfo(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : text::splitLines(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(text::trimSpace(line.substr(0, colon)))] = std::string(text::trimSpace(line.substr(colon + 1)));
  }
  return out;
}

std::int64_t parseKB(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  if (s.ends_with(" kB")) s.remove_suffix(3);
  else if (s.ends_with(" KB")) s.remove_suffix(3);
  std::int64_t v = 0;
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

SystemHandler::SystemHandler(Config& cfg, host::CommandRunner& runner, SystemPaths paths)
    : cfg_(cfg), runner_(runner), paths_(std::move(paths)) {
  paths_.installDir = cleanPath(paths_.installDir);
}

SystemHandler::~SystemHandler() { WaitBackground(); }

void SystemHandler::SetWireGuardInfo(std::function<WireGuardInfo()> fn) {
  std::scoped_lock lock(fnMu_);
  wgInfoFn_ = std::move(fn);
}

void SystemHandler::SetHeartbeatDiag(std::function<nlohmann::json()> fn) {
  std::scoped_lock lock(fnMu_);
  heartbeatFn_ = std::move(fn);
}

void SystemHandler::WaitBackground() {
  std::unique_lock lock(bgMu_);
  bgDone_.wait(lock, [&] { return bgRunning_ == 0; });
}

void SystemHandler::rebootInBackground(std::string failureMessage) {
  {
    std::scoped_lock lock(bgMu_);
    ++bgRunning_;
  }
  auto task = [this, msg = std::move(failureMessage), delay = rebootDelay_] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (auto r = host::RunCmd(runner_, "reboot", {}); !r) log::def().error(msg, {{"error", r.error()}});
    // Signals the waiters only once this thread is past every use of the handler.
    std::unique_lock lock(bgMu_);
    --bgRunning_;
    std::notify_all_at_thread_exit(bgDone_, std::move(lock));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    log::def().error("system: reboot failed", {{"error", std::string(e.what())}});
    std::scoped_lock lock(bgMu_);
    --bgRunning_;
    bgDone_.notify_all();
  }
}

void SystemHandler::SystemInfo(Request&, Response& res) {
  double uptimeSecs = 0;
  std::string uptime;
  if (auto data = readSmallFile(paths_.uptimeFile)) {
    auto f = text::fields(*data);
    if (!f.empty()) {
      std::string first(f[0]);
      char* end = nullptr;
      double v = std::strtod(first.c_str(), &end);
      if (end && *end == '\0' && std::isfinite(v) && v >= 0) {
        uptimeSecs = v;
        auto secs = static_cast<std::int64_t>(v);
        uptime = std::to_string(secs / 86400) + "d " + std::to_string(secs % 86400 / 3600) + "h " +
                 std::to_string(secs % 3600 / 60) + "m";
      }
    }
  }

  std::string memTotal, memFree, memUsed;
  if (auto data = readSmallFile(paths_.meminfoFile)) {
    auto info = parseMemInfo(*data);
    memTotal = info["MemTotal"];
    memFree = info["MemAvailable"];
    if (memFree.empty()) memFree = info["MemFree"];
    if (std::int64_t total = parseKB(memTotal); total > 0) memUsed = std::to_string(total - parseKB(memFree)) + " kB";
  }

  std::string diskInfo;
  if (auto out = host::RunCmd(runner_, "df", {"-h", "/"})) {
    auto lines = text::splitLines(text::trimSpace(*out));
    if (lines.size() >= 2) diskInfo = std::string(lines[1]);
  }

  std::string cpuTemp = "N/A";
  if (auto data = readSmallFile(paths_.thermalFile)) {
    std::string_view s = text::trimSpace(*data);
    long long milli = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), milli);
    cpuTemp.clear();
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f\u00b0C", static_cast<double>(milli) / 1000.0);
      cpuTemp = buf;
    }
  }

  std::string assignedIP, endpoint;
  {
    std::shared_lock lock(cfg_.mutex());
    assignedIP = cfg_.RemoteAccess.AssignedIP;
    endpoint = cfg_.RemoteAccess.ServerEndpoint;
  }
  std::function<WireGuardInfo()> wgFn;
  std::function<nlohmann::json()> hbFn;
  {
    std::scoped_lock lock(fnMu_);
    wgFn = wgInfoFn_;
    hbFn = heartbeatFn_;
  }
  WireGuardInfo wg;
  if (wgFn) wg = wgFn();
  ojson remote = {{"enabled", true}, {"connected", wg.Running}};
  if (!wg.PublicKey.empty()) remote["publicKey"] = wg.PublicKey;
  if (!assignedIP.empty()) remote["ip"] = assignedIP;
  if (!endpoint.empty()) remote["endpoint"] = endpoint;
  if (hbFn) {
    nlohmann::json hb = hbFn();
    if (!hb.is_null() && !(hb.is_object() && hb.empty())) remote["heartbeat"] = ojson::parse(hb.dump());
  }

  ojson body;
  body["version"] = build::kVersion;
  body["uptime"] = uptime;
  body["uptimeSecs"] = uptimeSecs;
  body["memTotal"] = memTotal;
  body["memFree"] = memFree;
  body["memUsed"] = memUsed;
  body["diskInfo"] = diskInfo;
  body["cpuTemp"] = cpuTemp;
  body["goVersion"] = buildToolchain();
  body["goos"] = "linux";
  body["goarch"] = buildArch();
  body["remoteAccess"] = std::move(remote);
  writeJSON(res, 200, body);
}

void SystemHandler::SystemLogs(Request& req, Response& res) {
  std::string lines = req.queryParam("lines");
  if (lines.empty()) lines = "100";
  // The count becomes a command argument; anything but digits could be read as an option.
  if (lines.size() > 9 || !std::all_of(lines.begin(), lines.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    writeError(res, 400, "invalid lines parameter");
    return;
  }
  auto out = host::RunCmd(runner_, "logread", {"-l", lines});
  if (!out) out = host::RunCmd(runner_, "journalctl", {"-n", lines, "--no-pager", "-u", "zovadido"});
  if (!out) {
    log::def().warn("system: failed to read logs", {{"error", out.error()}});
    writeError(res, 500, "failed to read logs");
    return;
  }
  writeJSON(res, 200, ojson{{"logs", *out}, {"lines", lines}});
}

void SystemHandler::Reboot(Request&, Response& res) {
  log::def().warn("system: reboot requested");
  writeJSON(res, 200, ojson{{"success", "true"}, {"message", "rebooting..."}});
  rebootInBackground("system: reboot failed");
}

void SystemHandler::Backup(Request&, Response& res) {
  log::def().info("system: creating backup", {{"dir", paths_.installDir}});

  std::string tmp = (std::filesystem::temp_directory_path() / "zovadido-backup-XXXXXX").string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.fd < 0) {
    int err = errno;
    log::def().error("system: backup failed", {{"error", errnoMessage("create", tmp, err)}});
    writeError(res, 500, "failed to create backup");
    return;
  }

  ArchiveWriter a(archive_write_new());
  bool ok = a && archive_write_add_filter_gzip(a.get()) == ARCHIVE_OK &&
            archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK &&
            archive_write_set_bytes_in_last_block(a.get(), 1) == ARCHIVE_OK &&
            archive_write_open_fd(a.get(), fd.fd) == ARCHIVE_OK;
  if (ok) {
    if (auto r = TreeWriter(a.get()).walk(paths_.installDir, kArchiveRoot); !r)
      log::def().error("system: backup failed", {{"error", r.error()}});
    // What was written so far is closed into a readable archive.
    ok = archive_write_close(a.get()) == ARCHIVE_OK;
  }
  if (!ok) {
    // The archive itself could not be written (temporary space full): nothing usable to send.
    log::def().error("system: backup failed",
                     {{"error", std::string(a && archive_error_string(a.get()) ? archive_error_string(a.get())
                                                                               : "cannot write archive")}});
    ::unlink(tmp.c_str());
    writeError(res, 500, "failed to create backup");
    return;
  }

  res.status = 200;
  res.headers.set("Content-Type", "application/gzip");
  res.headers.set("Content-Disposition", "attachment; filename=zovadido-backup.tar.gz");
  res.bodyFile = tmp;
  res.removeBodyFile = true;
}

void SystemHandler::Restore(Request& req, Response& res) {
  log::def().info("system: restore initiated");

  const bool tooLarge = req.bodyTooLarge || req.body.size() > kRestoreMaxBody;
  std::string_view data = req.body;
  std::string contentType = req.header("Content-Type");
  if (text::toLower(contentType).starts_with("multipart/")) {
    std::optional<std::string_view> file;
    if (!tooLarge) file = multipartFile(contentType, req.body, "backup");
    if (!file) {
      writeError(res, 400, "missing backup file");
      return;
    }
    data = *file;
  }
  if (tooLarge || !looksLikeGzip(data)) {
    writeError(res, 400, "invalid gzip archive");
    return;
  }

  ArchiveReader a(archive_read_new());
  if (!a || archive_read_support_filter_gzip(a.get()) < ARCHIVE_WARN ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    log::def().error("system: restore tar read error", {{"error", "cannot set up archive reader"}});
    writeError(res, 500, "failed to read archive");
    return;
  }
  // Opening already decompresses the start and recognises the tar format.
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    std::string err = archive_error_string(a.get()) ? archive_error_string(a.get()) : "Unrecognized archive format";
    log::def().error("system: restore tar read error", {{"error", err}});
    writeError(res, 400, "corrupt archive: " + err);
    return;
  }

  const std::string& root = paths_.installDir;
  const std::string rootPrefix = root == "/" ? "/" : root + "/";
  std::int64_t files = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      std::string err = archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error";
      log::def().error("system: restore tar read error", {{"error", err}});
      writeError(res, 400, "corrupt archive: " + err);
      return;
    }
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName) continue;
    const std::string name = rawName;

    std::size_t slash = name.find('/');
    std::string rest = slash == std::string::npos ? name : name.substr(slash + 1);
    if (rest.empty() || rest == ".") continue;
    std::string target = cleanPath(root + "/" + rest);
    if (target != root && !target.starts_with(rootPrefix)) {
      log::def().warn("system: restore skipping path traversal attempt", {{"path", name}});
      continue;
    }
    const mode_t mode = archive_entry_mode(entry);
    // Judged on the cleaned path so that spellings like "zovadido/." cannot reach it either.
    const std::string rel = target == root ? "" : target.substr(rootPrefix.size());
    if (isServerExecutable(rel) && (mode & 0111)) continue;

    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        if (target == root) continue;
        auto w = restoreFile(a.get(), target, name, mode);
        if (w.outcome == RestoreWrite::ArchiveFailed) {
          log::def().error("system: restore tar read error", {{"error", w.error}});
          writeError(res, 400, "corrupt archive: " + w.error);
          return;
        }
        if (w.outcome == RestoreWrite::Written) ++files;
        break;
      }
      case AE_IFDIR:
        if (auto m = makeDirs(target); !m)
          log::def().error("system: restore mkdir failed", {{"path", name}, {"error", m.error()}});
        break;
      default:
        break;  // devices, fifos: never restored
    }
  }

  log::def().info("system: restore complete", {{"files", files}});
  writeJSON(res, 200, ojson{{"success", true}, {"filesRestored", files}, {"message", "restore complete; rebooting..."}});
  rebootInBackground("system: reboot after restore failed");
}

void SystemHandler::FactoryReset(Request& req, Response& res) {
  auto body = req.jsonBody();
  bool confirm = false;
  if (!body || !(body->is_object() || body->is_null())) {
    writeError(res, 400, "invalid request body");
    return;
  }
  if (body->is_object()) {
    if (auto it = body->find("confirm"); it != body->end() && !it->is_null()) {
      if (!it->is_boolean()) {
        writeError(res, 400, "invalid request body");
        return;
      }
      confirm = it->get<bool>();
    }
  }
  if (!confirm) {
    writeError(res, 400, "confirmation required; send {\"confirm\": true}");
    return;
  }

  log::def().warn("system: factory reset initiated");
  const std::string& db = paths_.databaseFile;
  if (::unlink(db.c_str()) != 0) {
    int err = errno;
    if (err != ENOENT) log::def().error("system: failed to remove database", {{"error", errnoMessage("remove", db, err)}});
  }
  ::unlink((db + "-wal").c_str());
  ::unlink((db + "-shm").c_str());

  writeJSON(res, 200, ojson{{"success", "true"}, {"message", "factory reset complete; rebooting..."}});
  rebootInBackground("system: reboot after factory reset failed");
}

}  // namespace zz::web
