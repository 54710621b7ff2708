/*
 * Turns one record into one line of JSON or key=value text and hands it to a sink. Logger::write
 * filters by level, builds the whole line in a local string and takes mu_ only to call the sink,
 * so threads format in parallel while the sink gets one line at a time. JSON is normally appended
 * piece by piece; a repeated or reserved key sends the record through jsonLineSlow instead. app
 * and def return process-wide loggers created on first use.
 */
#include "core/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace zz::log {
namespace {

// Local time with milliseconds and the UTC offset, e.g. 2025-03-01T14:05:09.123+08:00. The
// calendar part is converted once a second per thread: busy services log thousands of lines a
// second, and localtime_r takes a process-wide lock.
std::string timestamp() {
  using namespace std::chrono;
  struct Cache {
    std::time_t secs = -1;
    char date[32] = {};  // "2025-03-01T14:05:09"
    char zone[8] = {};   // "+08:00"
  };
  thread_local Cache cache;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  if (secs != cache.secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::strftime(cache.date, sizeof cache.date, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff / 60;
    // The sign is split off so that hours and minutes both print without one: -12600 seconds is
    // -210 minutes, then 210, which gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, off / 60 % 100, off % 60);
    cache.secs = secs;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%03d%s", cache.date, static_cast<int>(ms), cache.zone);
  return buf;
}

void appendJSONValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) text::appendJSONString(out, x);
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) out += nlohmann::json(x).dump();
        else out += std::to_string(x);
      },
      v);
}

// A key given twice (or one of time, level, msg) is written once, at its first place, with its
// last value: the line a JSON object would give. Rare enough to take the slow way.
bool keysRepeat(const Attr* begin, const Attr* end) {
  // Compares each key with those before it, which needs no allocation; the cost grows with the
  // square of the attribute count.
  for (const Attr* a = begin; a != end; ++a) {
    if (a->key == "time" || a->key == "level" || a->key == "msg") return true;
    for (const Attr* b = begin; b != a; ++b)
      if (b->key == a->key) return true;
  }
  return false;
}

std::string jsonLineSlow(std::string_view time, Level level, std::string_view msg, const Attr* begin, const Attr* end) {
  nlohmann::ordered_json j;
  j["time"] = time;
  j["level"] = levelName(level);
  j["msg"] = msg;
  // Assigning to a key an ordered_json already has keeps its place: a=1, b=2, a=3 is written as
  // a:3, b:2.
  for (const Attr* a = begin; a != end; ++a) std::visit([&](const auto& x) { j[a->key] = x; }, a->value);
  // With replace, invalid UTF-8 becomes U+FFFD; the default handler would throw out of the logging
  // call.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string plain(const Attr::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return nlohmann::json(x).dump();
        else return std::to_string(x);
      },
      v);
}

// An empty text is quoted so that the value stays visible as "". Bytes are read as unsigned char
// because, where char is signed, UTF-8 bytes would be negative and pass the <= ' ' test.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (!needsQuoting(s)) {
    out += s;
    return;
  }
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Logger::Logger(Format format, Level min, Sink sink)
    : format_(format), min_(static_cast<int>(min)), sink_(std::move(sink)) {}

// Relaxed order is enough because min_ guards no other data; another thread may just see a new
// level slightly later.
bool Logger::enabled(Level level) const {
  return static_cast<int>(level) >= min_.load(std::memory_order_relaxed);
}

void Logger::setLevel(Level min) { min_.store(static_cast<int>(min), std::memory_order_relaxed); }

// Waits for a line in progress, so once this returns no thread is still inside the old sink.
void Logger::setSink(Sink sink) {
  std::scoped_lock lock(mu_);
  sink_ = std::move(sink);
}

void Logger::write(Level level, std::string_view msg, const Attr* begin, const Attr* end) {
  if (!enabled(level)) return;
  std::string line;
  if (format_ == Format::Json && keysRepeat(begin, end)) {
    line = jsonLineSlow(timestamp(), level, msg, begin, end);
  } else if (format_ == Format::Json) {
    line.reserve(128);
    line += R"({"time":")";
    line += timestamp();
    line += R"(","level":")";
    line += levelName(level);
    line += R"(","msg":)";
    text::appendJSONString(line, msg);
    for (const Attr* a = begin; a != end; ++a) {
      line += ',';
      text::appendJSONString(line, a->key);
      line += ':';
      appendJSONValue(line, a->value);
    }
    line += '}';
  } else {
    line = "time=" + timestamp() + " level=" + std::string(levelName(level)) + " msg=";
    appendText(line, msg);
    for (const Attr* a = begin; a != end; ++a) {
      line += ' ';
      appendText(line, a->key);
      line += '=';
      appendText(line, plain(a->value));
    }
  }
  line += '\n';
  // The sink runs under mu_, which is not recursive: a sink must not log to the same logger or
  // call its setSink. Timestamps are taken before the lock, so neighbouring lines may be slightly
  // out of time order.
  std::scoped_lock lock(mu_);
  if (sink_) sink_(line);
}

Logger::Sink Logger::stdoutSink() {
  return [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
}

Logger::Sink Logger::stderrSink() {
  return [](std::string_view line) { writeAll(STDERR_FILENO, line); };
}

Logger& app() {
  static Logger logger(Logger::Format::Json, Level::Info, Logger::stdoutSink());
  return logger;
}

Logger& def() {
  static Logger logger(Logger::Format::Text, Level::Info, Logger::stderrSink());
  return logger;
}

}  // namespace zz::log
