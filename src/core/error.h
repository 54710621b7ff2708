#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zz {

// An error value: the full text a caller shows, plus the error it wraps (if any) so the
// cause stays inspectable. Wrapping "create session" around "disk full" gives the text
// "create session: disk full".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // prefix + ": " + cause's text, keeping cause reachable through cause().
  static Error wrap(std::string prefix, Error cause) {
    Error e(std::move(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // For texts where the cause sits inside a longer message ("failed: %w (output: %s)").
  static Error withCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace zz
