#include "maintenance/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "core/text.h"
#include "host/archive.h"

namespace zz::maintenance {
namespace {

constexpr const char* kExecutable = "zovadido";
constexpr const char* kKeptExecutable = "zovadido.prev";
constexpr std::size_t kMaxDocument = 4 << 20;
const host::GetLimits kDocumentLimits{.timeout = std::chrono::seconds(15)};
const host::GetLimits kBundleLimits{.timeout = std::chrono::minutes(10),
                                    .lowSpeedBytesPerSec = 1024,
                                    .lowSpeedTime = std::chrono::seconds(60)};

// Lower-case digits, high half of the byte first: 0xAF gives "af". The case matters because
// install compares this text exactly with the manifest's sha256.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Leading decimal digits of s, 0 when there are none.
std::int64_t leadingNumber(std::string_view s) {
  std::int64_t n = 0;
  for (char c : s) {
    // Stopping at this bound keeps n * 10 + 9 within 64 bits, so an overlong number is cut short
    // instead of overflowing.
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// url is relative to storageBase_. size serves display and logging, and is 0 when the manifest
// gives none; the checksum is what decides whether a download is accepted.
struct FileInfo {
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

struct Release {
  std::string changelog;
  std::string minVersion;
  std::map<std::string, std::optional<FileInfo>> updates;  // board -> its update bundle, if any
};

// Checks the JSON types of the manifest's fields as they are read; the first mismatch is the
// error ("releases.2.1.0.bundles.rpi.update.size: not an integer").
class ManifestReader {
 public:
  // A missing key and a JSON null both read as an empty string; only a value of another type is an
  // error.
  Result<std::string> text(const nlohmann::json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(where + key + ": not a string");
    return it->get<std::string>();
  }
  // Returns nullptr for a missing or null entry, which is not an error. Otherwise the pointer
  // leads into obj, so the parsed document has to outlive it.
  Result<const nlohmann::json*> object(const nlohmann::json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return fail(where + key + ": not an object");
    return &*it;
  }
};

Result<FileInfo> readFileInfo(const nlohmann::json& j, const std::string& where) {
  ManifestReader r;
  FileInfo f;
  auto url = r.text(j, "url", where);
  if (!url) return std::unexpected(url.error());
  auto sha = r.text(j, "sha256", where);
  if (!sha) return std::unexpected(sha.error());
  f.url = *url;
  f.sha256 = *sha;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(where + "size: not an integer");
    f.size = it->get<std::int64_t>();
  }
  return f;
}

// Signature of the manifest's exact bytes by the release key.
Result<> verifySignature(const std::string& publicKey, const std::string& manifest, const std::string& sigText) {
  auto key = base64::decode(text::trimSpace(publicKey));
  if (!key || key->size() != 32) return fail("the configured update key is not base64 of 32 bytes");
  auto sig = base64::decode(text::trimSpace(sigText));
  if (!sig || sig->size() != 64) return fail("signature is not base64 of 64 bytes");
  if (!crypto::ed25519Verify(*key, manifest, *sig)) return fail("signature does not match");
  return {};
}

// Removes the downloaded bundle however the installation ends.
struct TempFile {
  // Set only once the file exists, so a failed creation leaves nothing to unlink.
  std::string path;
  files::Fd fd;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Missing parts count as 0 and anything from a hyphen on is ignored: "v2.10.1-rc1" gives 2, 10, 1
// and "2.1" gives 2, 1, 0.
Version parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // The third part keeps any further dots; its number ends at the first non-digit anyway.
    std::size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    std::string_view part = text.substr(0, dot);
    parts[i] = leadingNumber(part.substr(0, part.find('-')));
    if (dot == std::string_view::npos) break;
    // Drops the part just read together with its dot, so the next round starts at the following
    // number.
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// An empty or "dev" current version counts as older than every candidate. Suffixes do not take
// part: "2.1.0-rc1" and "2.1.0" parse to the same numbers.
bool isNewer(std::string_view candidate, std::string_view current) {
  if (current.empty() || current == "dev") return true;
  return parseVersion(candidate) > parseVersion(current);
}

// The latest version and the bundle size each appear under two keys with the same value. Empty
// strings and a zero size are left out, so a reader has to treat those keys as optional.
nlohmann::ordered_json UpdateInfo::toJSON() const {
  nlohmann::ordered_json j{{"available", Available}, {"currentVersion", CurrentVer}};
  if (!LatestVer.empty()) j["latestVersion"] = LatestVer;
  if (!LatestVer.empty()) j["version"] = LatestVer;
  if (!Changelog.empty()) j["changelog"] = Changelog;
  if (BundleSize != 0) j["bundleSize"] = BundleSize;
  if (BundleSize != 0) j["size"] = BundleSize;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

nlohmann::ordered_json UpdateProgress::toJSON() const {
  nlohmann::ordered_json j{{"status", Status}, {"stage", Stage}, {"percent", Percent}, {"message", Message}};
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// releases is keyed by the version text exactly as the manifest spells it, and latest is looked up
// there as is.
struct Updater::Manifest {
  std::string latest;
  std::map<std::string, Release> releases;
};

Updater::Updater(UpdaterOptions options, host::HttpClient& http, host::CommandRunner& runner)
    : options_(std::move(options)),
      http_(http),
      runner_(runner),
      storageBase_(options_.server + "/updates/zazozozuro"),
      manifestURL_(storageBase_ + "/manifest.json") {}

// Waits for a running installation, since its thread uses this object. The thread handle is moved
// out under the lock and joined without it: the worker takes mu_ for each progress change, and
// joining with the lock held would deadlock.
Updater::~Updater() {
  std::thread worker;
  {
    std::scoped_lock lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

Result<Updater::Manifest> Updater::fetchManifest(bool checkStatus) {
  auto reply = http_.get(manifestURL_, kDocumentLimits, kMaxDocument);
  if (!reply) return fail(Error::wrap("failed to fetch manifest", reply.error()));
  if (checkStatus && reply->status != 200) return fail("manifest returned " + std::to_string(reply->status));

  if (!options_.publicKey.empty()) {
    auto sig = http_.get(manifestURL_ + ".sig", kDocumentLimits, kMaxDocument);
    if (!sig) return fail(Error::wrap("manifest signature", sig.error()));
    if (sig->status != 200) return fail("manifest signature: fetch returned " + std::to_string(sig->status));
    if (auto ok = verifySignature(options_.publicKey, reply->body, sig->body); !ok)
      return fail(Error::wrap("manifest signature", ok.error()));
  }

  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return fail("invalid manifest: not JSON");
  if (!j.is_object()) return fail("invalid manifest: not a JSON object");
  ManifestReader r;
  Manifest m;
  auto latest = r.text(j, "latest", "");
  if (!latest) return fail(Error::wrap("invalid manifest", latest.error()));
  m.latest = *latest;
  auto releases = r.object(j, "releases", "");
  if (!releases) return fail(Error::wrap("invalid manifest", releases.error()));
  if (*releases == nullptr) return m;
  for (const auto& [version, rj] : (*releases)->items()) {
    const std::string where = "releases." + version + ".";
    if (!rj.is_object()) return fail("invalid manifest: releases." + version + ": not an object");
    Release rel;
    auto changelog = r.text(rj, "changelog", where);
    auto minVersion = r.text(rj, "minVersion", where);
    auto date = r.text(rj, "date", where);
    auto bundles = r.object(rj, "bundles", where);
    for (const Error* e : {changelog ? nullptr : &changelog.error(), minVersion ? nullptr : &minVersion.error(),
                           date ? nullptr : &date.error(), bundles ? nullptr : &bundles.error()})
      if (e) return fail(Error::wrap("invalid manifest", *e));
    rel.changelog = *changelog;
    rel.minVersion = *minVersion;
    if (*bundles != nullptr) {
      for (const auto& [board, bj] : (*bundles)->items()) {
        const std::string bwhere = where + "bundles." + board + ".";
        if (!bj.is_object()) return fail("invalid manifest: " + where + "bundles." + board + ": not an object");
        auto update = r.object(bj, "update", bwhere);
        if (!update) return fail(Error::wrap("invalid manifest", update.error()));
        std::optional<FileInfo> info;
        if (*update != nullptr) {
          auto f = readFileInfo(**update, bwhere + "update.");
          if (!f) return fail(Error::wrap("invalid manifest", f.error()));
          info = *f;
        }
        rel.updates[board] = info;
      }
    }
    m.releases[version] = std::move(rel);
  }
  return m;
}

// Problems are returned in info.Error, not as a failed result. Available turns true only after the
// release, its minimum version and a bundle for this board have all been checked.
UpdateInfo Updater::CheckUpdate() {
  UpdateInfo info;
  info.CurrentVer = options_.currentVer;
  auto m = fetchManifest(true);
  if (!m) {
    info.Error = m.error().message();
    return info;
  }
  info.LatestVer = m->latest;
  // Already up to date: LatestVer is filled in, Error stays empty and Available stays false.
  if (!isNewer(m->latest, options_.currentVer)) return info;

  auto rel = m->releases.find(m->latest);
  if (rel == m->releases.end()) {
    info.Error = "release " + m->latest + " not found in manifest";
    return info;
  }
  const std::string& minVersion = rel->second.minVersion;
  // An installed version below the release's minimum cannot take the bundle, and the message asks
  // for a reflash instead.
  if (!minVersion.empty() && isNewer(minVersion, options_.currentVer)) {
    info.Error = "requires v" + minVersion + " or later (you have v" + options_.currentVer + "); please reflash";
    return info;
  }
  auto bundle = rel->second.updates.find(options_.board);
  if (bundle == rel->second.updates.end() || !bundle->second) {
    info.Error = "no update bundle for board " + options_.board + " in release " + m->latest;
    return info;
  }
  info.Available = true;
  info.Changelog = rel->second.changelog;
  info.BundleSize = bundle->second->size;
  return info;
}

// Returns a copy taken under the lock, so a caller can poll while an installation is running.
UpdateProgress Updater::Progress() const {
  std::scoped_lock lock(mu_);
  return progress_;
}

// Replaces the whole record, which also clears the Error text of an earlier attempt. The status
// word doubles as the stage.
void Updater::stage(const char* status, const char* message, int percent) {
  std::scoped_lock lock(mu_);
  progress_ = UpdateProgress{.Status = status, .Stage = status, .Percent = percent, .Message = message};
}

Error Updater::failInstall(Error error) {
  const std::string& message = error.message();
  {
    std::scoped_lock lock(mu_);
    progress_ = UpdateProgress{.Status = "error", .Stage = "error", .Percent = 0, .Message = message, .Error = message};
  }
  log::def().error("updater: " + message);
  return error;
}

// Blocks until the installation has ended. The lock is dropped around install, which locks mu_
// itself at every stage.
Result<> Updater::InstallUpdate(const std::string& version) {
  {
    std::scoped_lock lock(mu_);
    if (busy_) return fail("update already in progress");
    busy_ = true;
  }
  auto r = install(version);
  std::scoped_lock lock(mu_);
  busy_ = false;
  return r;
}

Result<> Updater::StartInstall(const std::string& version, std::function<void(const Error&)> onFailure) {
  std::thread finished;
  {
    std::scoped_lock lock(mu_);
    if (busy_) return fail("update already in progress");
    busy_ = true;
    finished = std::move(worker_);  // the last installation's thread has nothing left to do
    worker_ = std::thread([this, version, onFailure = std::move(onFailure)] {
      nameThread("update");
      auto r = install(version);
      {
        std::scoped_lock lock(mu_);
        busy_ = false;
      }
      if (!r && onFailure) onFailure(r.error());
    });
  }
  if (finished.joinable()) finished.join();
  return {};
}

Result<> Updater::install(const std::string& version) {
  stage("checking", "Fetching manifest...", 0);
  auto m = fetchManifest(false);
  if (!m) return std::unexpected(failInstall(m.error()));
  auto rel = m->releases.find(version);
  if (rel == m->releases.end()) return std::unexpected(failInstall("version " + version + " not found in manifest"));
  auto bundle = rel->second.updates.find(options_.board);
  if (bundle == rel->second.updates.end() || !bundle->second)
    return std::unexpected(failInstall("no update bundle for board " + options_.board));
  const FileInfo& file = *bundle->second;

  stage("downloading", "Downloading update...", 10);
  const std::string url = storageBase_ + "/" + file.url;
  log::def().info("updater: downloading", {{"url", url}, {"size", file.size}});

  std::string dir = options_.tempDir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  TempFile tmp;
  {
    std::string pattern = dir + "/zovadido-update-XXXXXX.tar.gz";
    int fd = ::mkstemps(pattern.data(), 7);
    if (fd < 0) return std::unexpected(failInstall("create temp file: " + text::errnoText(errno)));
    tmp.path = pattern;
    tmp.fd.reset(fd);
  }

  crypto::Sha256 sha;
  std::int64_t bytes = 0;
  std::string writeError;
  auto status = http_.get(url, [&](std::string_view piece) {
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(tmp.fd.get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError = "write " + tmp.path + ": " + text::errnoText(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    sha.update(piece);
    bytes += static_cast<std::int64_t>(piece.size());
    return true;
  }, kBundleLimits);
  if (!writeError.empty()) return std::unexpected(failInstall("download write failed: " + writeError));
  if (!status) return std::unexpected(failInstall(Error::wrap("download failed", status.error())));
  if (*status != 200) return std::unexpected(failInstall("download returned " + std::to_string(*status)));
  if (auto closed = tmp.fd.close(tmp.path); !closed)
    return std::unexpected(failInstall(Error::wrap("download write failed", closed.error())));
  log::def().info("updater: downloaded", {{"bytes", bytes}});

  stage("verifying", "Verifying checksum...", 50);
  const auto digest = sha.finish();
  const std::string computed = hex(digest.data(), digest.size());
  if (computed != file.sha256)
    return std::unexpected(failInstall("checksum mismatch: expected " + file.sha256 + ", got " + computed));
  log::def().info("updater: checksum verified");

  stage("installing", "Installing update...", 60);
  if (auto r = extractBundle(tmp.path); !r) return std::unexpected(failInstall(Error::wrap("extract failed", r.error())));

  stage("restarting", "Restarting service...", 90);
  if (auto r = restartService(); !r) return std::unexpected(failInstall(Error::wrap("restart failed", r.error())));

  {
    std::scoped_lock lock(mu_);
    const std::string done = "Updated to v" + version;
    progress_ = UpdateProgress{.Status = "done", .Stage = "done", .Percent = 100, .Message = done};
  }
  log::def().info("updater: update complete", {{"version", version}});
  return {};
}

Result<std::int64_t> Updater::extractBundle(const std::string& path) {
  // Refuse anything but gzip before touching the installation.
  {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("open " + path + ": " + text::errnoText(errno));
    char head[16];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n < 0 || !host::looksLikeGzip(std::string_view(head, static_cast<std::size_t>(n))))
      return fail("gzip open: not a gzip stream");
  }

  const std::string exe = options_.installDir + "/" + kExecutable;
  if (struct stat st; ::stat(exe.c_str(), &st) == 0) {
    auto copy = [&]() -> Result<> {
      auto content = text::readFile(exe);
      if (!content) return std::unexpected(content.error());
      return files::writeFileAtomic(options_.installDir + "/" + kKeptExecutable, *content, 0755);
    };
    if (auto r = copy(); !r) log::def().warn("updater: failed to backup binary", {{"error", r.error()}});
  }

  host::ExtractOptions opts;
  opts.bareNameIsRoot = true;
  // The copy kept above is what a rollback restores: a bundle does not get to replace it.
  opts.skip = [](std::string_view rel, mode_t) { return rel.empty() || rel == "manifest.json" || rel == kKeptExecutable; };
  opts.onOutside = [](const std::string& name) { log::def().warn("updater: skipping path traversal", {{"path", name}}); };
  opts.onFailure = [](host::ExtractStep step, const std::string& name, const Error& e) {
    log::def().error(step == host::ExtractStep::Write ? "updater: write failed" : "updater: create file failed",
                     {{"path", name}, {"error", e}});
  };
  auto written = host::extractTarGzFile(path, options_.installDir, opts);
  if (!written) {
    if (written.error().kind == host::ExtractFailure::Setup) return std::unexpected(written.error().error);
    return fail(Error::wrap("tar read", written.error().error));
  }
  log::def().info("updater: extracted", {{"files", *written}});
  return *written;
}

// Uses the init script if it exists and systemctl otherwise, with two minutes for either command.
// Both install and Rollback end here.
Result<> Updater::restartService() {
  const auto timeout = std::chrono::minutes(2);
  struct stat st;
  auto r = ::stat(options_.initScript.c_str(), &st) == 0 ? runner_.run(options_.initScript, {"restart"}, timeout)
                                                          : runner_.run("systemctl", {"restart", "zovadido"}, timeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Restores the executable only; other files from the last bundle stay. The rename replaces the
// current executable in one step and uses up the kept copy, so a second call fails until another
// update has stored one.
Result<> Updater::Rollback() {
  const std::string kept = options_.installDir + "/" + kKeptExecutable;
  struct stat st;
  if (::stat(kept.c_str(), &st) != 0) return fail("no previous version to rollback to");
  if (::rename(kept.c_str(), (options_.installDir + "/" + kExecutable).c_str()) != 0)
    return fail("rollback rename: " + text::errnoText(errno));
  return restartService();
}

}  // namespace zz::maintenance
