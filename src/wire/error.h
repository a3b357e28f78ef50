#pragma once
// Error values with a chain of context messages. Every fallible operation in the
// project returns `Result<T>`; nothing throws across module boundaries.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

/// What kind of failure an error is, for callers that react differently (the link
/// treats every I/O failure alike, tests look at the kind).
enum class ErrorKind {
  Other,
  Os,             // a system call failed; `os_code()` holds errno
  InvalidInput,   // the caller handed us something we refuse to send
  InvalidData,    // what we read is malformed
  UnexpectedEof,  // the stream ended early
  TimedOut,
};

/// An error message with the messages of its causes. Printed outermost first,
/// joined by ": "; a system error prints as its description + " (os error N)".
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  /// A system error from an errno value.
  [[nodiscard]] static Error os(int code);
  /// A system error from the current errno.
  [[nodiscard]] static Error last_os();

  /// Wraps this error in an outer message.
  [[nodiscard]] Error context(std::string outer) &&;
  [[nodiscard]] Error context(std::string outer) const&;

  /// The outermost message alone.
  [[nodiscard]] const std::string& message() const { return messages_.back(); }
  /// The outermost message followed by every cause, joined by ": ".
  [[nodiscard]] std::string chain() const;
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] std::optional<int> os_code() const;

 private:
  std::vector<std::string> messages_;  // innermost first
  ErrorKind kind_;
  int os_code_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// `return fail("message");` from any function returning a `Result`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message,
                                                 ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace orvane

/// Evaluates a `Result<T>` expression; returns its error from the enclosing
/// function, otherwise yields the value.
#define ORVANE_TRY(expr)                                                                   \
  ({                                                                                       \
    auto orvane_try_result_ = (expr);                                                      \
    if (!orvane_try_result_) return ::orvane::fail(std::move(orvane_try_result_).error()); \
    std::move(*orvane_try_result_);                                                        \
  })

/// As ORVANE_TRY for `Result<void>`.
#define ORVANE_TRY_VOID(expr)                                                              \
  do {                                                                                     \
    auto orvane_try_result_ = (expr);                                                      \
    if (!orvane_try_result_) return ::orvane::fail(std::move(orvane_try_result_).error()); \
  } while (0)

/// As ORVANE_TRY, wrapping the error in an outer message first.
#define ORVANE_TRY_CTX(expr, outer)                                                \
  ({                                                                               \
    auto orvane_try_result_ = (expr);                                              \
    if (!orvane_try_result_)                                                       \
      return ::orvane::fail(std::move(orvane_try_result_).error().context(outer)); \
    std::move(*orvane_try_result_);                                                \
  })
