/*
 * Builds errors whose message list grows outward with each context and prints outermost first;
 * system errors also carry their errno.
 */
#include "wire/error.h"

#include <cerrno>
#include <cstring>

namespace orvane {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  messages_.push_back(std::move(message));
}

Error Error::os(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  Error error(std::string(text) + " (os error " + std::to_string(code) + ")", ErrorKind::Os);
  error.os_code_ = code;
  return error;
}

Error Error::last_os() {
  return os(errno);
}

// Appends, so messages_ stays innermost first: Error("file missing") followed by context("load
// preset") chains as "load preset: file missing".
Error Error::context(std::string outer) && {
  messages_.push_back(std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::chain() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::optional<int> Error::os_code() const {
  // An error built directly with ErrorKind::Os, not through os(), reports 0 here.
  if (kind_ != ErrorKind::Os) return std::nullopt;
  return os_code_;
}

}  // namespace orvane
