#include "core/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace zz::log {
namespace {

// Local time with milliseconds and the UTC offset, e.g. 2025-03-01T14:05:09.123+08:00.
std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf + n, sizeof buf - n, ".%03d%c%02ld:%02ld", static_cast<int>(ms), sign, off / 60, off % 60);
  return buf;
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

Logger::Logger(Format format, Level min, Sink sink) : format_(format), min_(min), sink_(std::move(sink)) {}

bool Logger::enabled(Level level) const {
  std::scoped_lock lock(mu_);
  return static_cast<int>(level) >= static_cast<int>(min_);
}

void Logger::setLevel(Level min) {
  std::scoped_lock lock(mu_);
  min_ = min;
}

void Logger::setSink(Sink sink) {
  std::scoped_lock lock(mu_);
  sink_ = std::move(sink);
}

void Logger::write(Level level, std::string_view msg, const Attr* begin, const Attr* end) {
  if (!enabled(level)) return;
  std::string line;
  if (format_ == Format::Json) {
    nlohmann::ordered_json j;
    j["time"] = timestamp();
    j["level"] = levelName(level);
    j["msg"] = msg;
    for (const Attr* a = begin; a != end; ++a)
      std::visit([&](const auto& x) { j[a->key] = x; }, a->value);
    line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
