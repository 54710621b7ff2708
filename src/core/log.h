#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zz::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key/value attribute of a record. Integers, floats, bools and texts keep their kind so
// the JSON stream writes them as JSON numbers, booleans and strings.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  template <typename T>
  Attr(std::string_view k, T&& v) : key(k), value(convert(std::forward<T>(v))) {}

  std::string key;
  Value value;

 private:
  template <typename T>
  static Value convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) return v;
    else if constexpr (std::is_floating_point_v<D>) return static_cast<double>(v);
    else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return static_cast<std::int64_t>(v);
    else if constexpr (std::is_integral_v<D>) return static_cast<std::uint64_t>(v);
    else if constexpr (requires { std::string(std::forward<T>(v)); }) return std::string(std::forward<T>(v));
    else return v.message();  // zz::Error and anything else with message()
  }
};

using Attrs = std::initializer_list<Attr>;

// A structured logger writing one line per record: either a JSON object
// {"time":...,"level":...,"msg":...,attrs...} or a text line
// time=... level=... msg=... key=value ...
class Logger {
 public:
  enum class Format { Json, Text };
  using Sink = std::function<void(std::string_view line)>;

  Logger(Format format, Level min, Sink sink);

  void log(Level level, std::string_view msg, Attrs attrs = {}) { write(level, msg, attrs.begin(), attrs.end()); }
  void log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
    write(level, msg, attrs.data(), attrs.data() + attrs.size());
  }
  void debug(std::string_view msg, Attrs attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, Attrs attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) { log(Level::Error, msg, attrs); }

  bool enabled(Level level) const;
  void setLevel(Level min);
  // Replaces where lines go (tests capture them this way).
  void setSink(Sink sink);

  // Sinks for the process streams.
  static Sink stdoutSink();
  static Sink stderrSink();

 private:
  void write(Level level, std::string_view msg, const Attr* begin, const Attr* end);

  const Format format_;
  std::atomic<int> min_;  // a Level
  std::mutex mu_;
  Sink sink_;  // guarded by mu_
};

// The application logger: JSON lines on stdout (start-up, shutdown, RADIUS).
Logger& app();
// The default logger: text lines on stderr (every other service and the handlers).
Logger& def();

std::string_view levelName(Level level);

}  // namespace zz::log
