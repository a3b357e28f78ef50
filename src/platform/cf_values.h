#pragma once
// The host's C++ side of the CoreFoundation values: an owning reference, text in and
// out, and conversion between values and property-list trees.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wire/error.h"
#include "platform/core_foundation.h"
#include "platform/plist.h"

namespace orvane::platform::cf {

/// Owns one reference to a value (or nothing) and releases it when destroyed.
/// Any thread.
class Ref {
 public:
  Ref() = default;
  /// Takes over a reference the caller owns (a Create or Copy result).
  [[nodiscard]] static Ref adopt(CFTypeRef value) { return Ref(value); }
  /// Adds a reference of its own to a value the caller does not own (a Get result).
  [[nodiscard]] static Ref retain(CFTypeRef value) {
    return Ref(value ? CFRetain(value) : nullptr);
  }

  Ref(Ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  [[nodiscard]] CFTypeRef get() const { return value_; }
  /// The value as a specific reference type, e.g. `ref.as<CFStringRef>()`.
  template <class T>
  [[nodiscard]] T as() const {
    return static_cast<T>(value_);
  }
  explicit operator bool() const { return value_ != nullptr; }
  /// Gives the reference up to the caller, who must release it.
  [[nodiscard]] CFTypeRef release() { return std::exchange(value_, nullptr); }
  void reset(CFTypeRef value = nullptr) {
    if (value_ != nullptr) CFRelease(value_);
    value_ = value;
  }

 private:
  explicit Ref(CFTypeRef value) : value_(value) {}
  CFTypeRef value_ = nullptr;
};

/// A string value holding `text` (invalid UTF-8 is replaced by U+FFFD).
[[nodiscard]] Ref make_string(std::string_view text);

/// The UTF-8 text of a string value; absent for null or any other type.
[[nodiscard]] std::optional<std::string> string_text(CFTypeRef value);

/// The description of an error value (empty for null).
[[nodiscard]] std::string error_text(CFErrorRef error);

/// The values for a property-list tree: dictionaries become mutable dictionaries with
/// the kCFType callbacks, integers and reals numbers, dates date values.
[[nodiscard]] Ref from_plist(const plist::Value& value);

/// The property-list tree of a value. Fails (InvalidInput) for types a property list
/// cannot hold, dictionary keys that are not strings, and nesting deeper than
/// `plist::kMaxDepth` (which is how a dictionary that holds itself ends).
[[nodiscard]] Result<plist::Value> to_plist(CFTypeRef value);

/// How much a property-list tree takes written out in full: its values, and the bytes
/// of its strings, dictionary keys and data, each counted wherever it appears (a
/// subtree held in many places is copied as many times by `to_plist`).
struct PlistExtent {
  std::size_t values = 0;
  std::size_t bytes = 0;
};

/// Measures the tree at `value`, stopping as soon as either count passes its `limit`,
/// so a small tree that holds one subtree a billion times costs no more than the
/// limits to measure. Nesting deeper than `plist::kMaxDepth` is not followed
/// (`to_plist` refuses it anyway). The result is past `limit` when the tree is. Any
/// thread.
[[nodiscard]] PlistExtent plist_extent(CFTypeRef value, const PlistExtent& limit);

}  // namespace orvane::platform::cf
