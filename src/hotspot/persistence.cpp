// Surviving restarts: the persisted-sessions file and the save on stop.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "hotspot/session_manager.h"

namespace zz::hotspot {
namespace {

using Json = nlohmann::json;

// Far more than any session sold; a file that says more is damaged, and the clock's
// arithmetic on it would overflow.
constexpr std::int64_t kMaxRestoredSecs = std::int64_t{10} * 365 * 24 * 3600;

// Keys in the order of the file's documented layout.
nlohmann::ordered_json toJson(const PersistedSession& p) {
  // fromJson looks up these same key names. A key renamed on one side only would read back as zero
  // or empty, and an entry with zero seconds is skipped as expired.
  return nlohmann::ordered_json{{"mac", p.MAC},
                                {"ip", p.IP},
                                {"remainingSecs", p.RemainingSecs},
                                {"dataRemainingBytes", p.DataRemainingBytes},
                                {"rateId", p.RateID},
                                {"paused", p.Paused}};
}

// A whole number of the field's type (a float without fraction counts), zero when the key is
// missing. One that does not fit is of the wrong kind too: converting it would be undefined.
template <typename I>
I wholeNumber(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  const auto refuse = [key] { return std::runtime_error(std::string("persisted session: ") + key + " is no whole number in range"); };
  // Tested before is_number_integer, which is true for unsigned values as well: taken through
  // int64_t, a count of 2^63 or more would turn negative and slip past the range check.
  if (it->is_number_unsigned()) {
    if (!std::in_range<I>(it->get<std::uint64_t>())) throw refuse();
    return static_cast<I>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer()) {
    if (!std::in_range<I>(it->get<std::int64_t>())) throw refuse();
    return static_cast<I>(it->get<std::int64_t>());
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // digits leaves out the sign bit, so the limit is 2^63 for int64_t and 2^64 for uint64_t. Both
    // are exact as doubles, while the type's max() would round up to the limit itself; hence the
    // strict comparison with it.
    const double limit = std::ldexp(1.0, std::numeric_limits<I>::digits);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. 3600.0
    // passes and becomes 3600; 1.5 is refused because trunc gives 1.
    if (!(d >= (std::is_signed_v<I> ? -limit : 0.0) && d < limit) || d != std::trunc(d)) throw refuse();
    return static_cast<I>(d);
  }
  return it->get<I>();  // throws: not a number
}

// Missing keys read as zero values; a key of the wrong kind fails the whole file.
PersistedSession fromJson(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("persisted session is not an object");
  PersistedSession p;
  p.MAC = j.value("mac", std::string());
  p.IP = j.value("ip", std::string());
  p.RemainingSecs = wholeNumber<std::int64_t>(j, "remainingSecs");
  p.DataRemainingBytes = wholeNumber<std::int64_t>(j, "dataRemainingBytes");
  p.RateID = wholeNumber<std::uint64_t>(j, "rateId");
  p.Paused = j.value("paused", false);
  return p;
}

}  // namespace

// Builds the whole text in memory first, so a failure to serialise never touches the disk. The
// shared lock is held to the end: readers go on, but whoever needs mu_ exclusively, such as Tick,
// waits for the file.
Result<> SessionManager::PersistSessions() {
  std::shared_lock lock(mu_);
  auto& logger = log::def();
  if (sessions_.empty()) {
    logger.info("[BROWNOUT] No active sessions to persist");
    return {};
  }

  auto list = nlohmann::ordered_json::array();
  for (const auto& [mac, s] : sessions_) {
    PersistedSession p{mac, s.IPText(), s.RemainingSecs, 0, 0, s.paused()};
    // What is left is saved, not the limit: 1000 bytes allowed with 400 used saves 600, and those
    // 600 become the limit of the restored session.
    if (s.hasDataLimit()) p.DataRemainingBytes = std::max<std::int64_t>(0, s.DataLimit - s.DataUsed);
    list.push_back(toJson(p));
  }
  std::string content;
  // dump throws when a string is not valid UTF-8; callers expect a Result, not an exception.
  try {
    content = list.dump(2);
  } catch (const std::exception& e) {
    return fail(Error::wrap("marshal persisted sessions", Error(e.what())));
  }

  // A bare file name has no parent path, and then there is no directory to create.
  const std::string dir = std::filesystem::path(persistPath_).parent_path().string();
  if (!dir.empty())
    if (auto r = files::mkdirAll(dir, 0755); !r) return fail(Error::wrap("create persist directory", r.error()));
  auto file = files::AtomicFile::create(persistPath_, 0644);
  if (!file) return fail(Error::wrap("write persisted sessions", file.error()));
  if (auto r = file->write(content); !r) return fail(Error::wrap("write persisted sessions", r.error()));
  if (auto r = file->finish(); !r) return fail(Error::wrap("write persisted sessions", r.error()));
  if (auto r = file->commit(); !r) return fail(Error::wrap("rename persisted sessions", r.error()));
  logger.info("[BROWNOUT] Persisted sessions to disk", {{"count", sessions_.size()}, {"path", persistPath_}});
  return {};
}

// Meant to run after Start(): sessions already loaded from the database win over their entries in
// the file. A bad entry is skipped on its own, while a file that does not parse restores nothing.
// Returns how many sessions were brought back.
int SessionManager::RestoreSessions() {
  auto& logger = log::def();
  std::string content;
  {
    std::ifstream in(persistPath_, std::ios::binary);
    if (!in) {
      // A stream is not bound to set errno, so the path itself is checked as well before the
      // missing file is taken for an ordinary first start.
      if (errno == ENOENT || !std::filesystem::exists(persistPath_)) {
        logger.debug("[BROWNOUT] No persisted sessions file found — clean boot");
        return 0;
      }
      logger.error("[BROWNOUT] Failed to read persisted sessions",
                   {{"error", "open " + persistPath_ + ": " + text::errnoText(errno)}});
      return 0;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      logger.error("[BROWNOUT] Failed to read persisted sessions", {{"error", "read " + persistPath_}});
      return 0;
    }
  }

  // Used at most once, whatever happens below.
  struct RemoveOnExit {
    // Created only after the read has succeeded, so a file that could not be read stays on disk.
    // From here on each return removes it, a parse failure included.
    const std::string& path;
    ~RemoveOnExit() { std::remove(path.c_str()); }
  } removeOnExit{persistPath_};

  std::vector<PersistedSession> entries;
  try {
    Json list = Json::parse(content);
    if (!list.is_array()) throw std::runtime_error("persisted sessions are not a list");
    // The whole list is converted before the first session starts, so a bad last entry cannot
    // leave half the file restored.
    for (const auto& j : list) entries.push_back(fromJson(j));
  } catch (const std::exception& e) {
    logger.error("[BROWNOUT] Failed to parse persisted sessions", {{"error", e.what()}});
    return 0;
  }
  if (entries.empty()) {
    logger.info("[BROWNOUT] Persisted sessions file was empty");
    return 0;
  }

  int restored = 0;
  for (auto p : entries) {
    // Sessions are keyed by the canonical form: one written as "aa-bb-..." is the same
    // device, and the admin's actions name it as "AA:BB:...".
    if (auto mac = net::Mac::parse(p.MAC)) p.MAC = mac->str();
    if (p.RemainingSecs <= 0) {
      logger.debug("[BROWNOUT] Skipping expired persisted session", {{"mac", p.MAC}});
      continue;
    }
    if (p.RemainingSecs > kMaxRestoredSecs) {
      logger.error("[BROWNOUT] Failed to restore session",
                   {{"mac", p.MAC}, {"error", "remaining time out of range: " + std::to_string(p.RemainingSecs)}});
      continue;
    }
    // The lock covers the lookup only, because StartSessionSecs takes mu_ itself. The lookup also
    // catches a second entry for the same device: the first is in the map by then, and starting
    // again would add its time on top.
    bool known;
    {
      std::shared_lock lock(mu_);
      known = sessions_.contains(p.MAC);
    }
    if (known) {
      logger.debug("[BROWNOUT] Session already active from DB, skipping persisted", {{"mac", p.MAC}});
      continue;
    }
    // A budget of 0 starts the session without a data limit; a negative number in the file is read
    // the same way.
    const std::int64_t budget = p.DataRemainingBytes > 0 ? p.DataRemainingBytes : 0;
    if (auto r = StartSessionSecs(p.MAC, p.IP, p.RemainingSecs, "brownout_restore", 0, 0, budget); !r) {
      logger.error(p.Paused ? "[BROWNOUT] Failed to restore paused session" : "[BROWNOUT] Failed to restore session",
                   {{"mac", p.MAC}, {"error", r.error()}});
      continue;
    }
    // StartSessionSecs makes running sessions only, so a paused one is started and then paused. If
    // the pause fails, the session runs on and still counts as restored.
    if (p.Paused)
      if (auto r = PauseSession(p.MAC); !r)
        logger.warn("[BROWNOUT] Restored session but failed to pause", {{"mac", p.MAC}, {"error", r.error()}});
    logger.info("[BROWNOUT] Restored session",
                {{"mac", p.MAC}, {"remainingSecs", p.RemainingSecs}, {"paused", p.Paused}});
    ++restored;
  }
  logger.info("[BROWNOUT] Restored " + std::to_string(restored) + " sessions from previous shutdown");
  return restored;
}

// May be called again: the queue is closed once, the sessions are saved on each call. The queue is
// closed before mu_ is taken, so a callback that needs mu_ cannot be stuck behind this method.
void SessionManager::Stop() {
  std::call_once(stopOnce_, [this] { events_.close(); });
  auto& logger = log::def();
  std::unique_lock lock(mu_);
  logger.info("session_manager: stopping, saving sessions", {{"count", sessions_.size()}});
  for (const auto& [mac, s] : sessions_) {
    // Waits for the writer's locks and the database while mu_ is held. That cannot deadlock as
    // long as jobs given to the writer do not take mu_.
    if (!updateSessionRow(s.SessionID, s.RowGeneration, {{"remaining_secs", s.RemainingSecs}, {"data_used_bytes", s.DataUsed}}))
      logger.error("session_manager: failed to save session on stop", {{"mac", mac}});
    else
      logger.debug("session_manager: saved session", {{"mac", mac}, {"remaining", s.RemainingSecs}});
  }
  // The flush may wait for the database and needs nothing from the map, so other threads get mu_
  // back first.
  lock.unlock();
  // Ended sessions still waiting for the database get their last attempt before the stop is logged.
  progress_.flush();
  logger.info("session_manager: stopped");
}

}  // namespace zz::hotspot
