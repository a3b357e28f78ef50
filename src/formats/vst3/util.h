#pragma once
// Small VST3 helpers every part of the format uses: class id texts, the fixed-size
// text fields of the interface records, and an owning pointer to a plug-in object.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/vst3/abi.h"

namespace orvane::vst3 {

/// A class id from its text: white space trimmed at both ends, then exactly 32 hex
/// digits (either case), each pair one byte in reading order. Any thread.
[[nodiscard]] std::optional<Uid> hex_to_cid(std::string_view text);

/// The 16 bytes of a class id in memory order as 32 upper-case hex digits. Any thread.
[[nodiscard]] std::string cid_to_hex(const char* bytes);

/// The same class id with its first eight bytes in the other usual byte order
/// (3,2,1,0,5,4,7,6): how an id looks when one side stored its words little-endian.
[[nodiscard]] Uid other_byte_order(const Uid& cid);

/// Characters up to the first NUL or `capacity`, as UTF-8 with invalid sequences
/// replaced by U+FFFD. Any thread.
[[nodiscard]] std::string from_c8(const char* chars, std::size_t capacity);
/// 16-bit units up to the first zero or `capacity`, decoded as UTF-16 with unpaired
/// surrogates replaced by U+FFFD, as UTF-8. Any thread.
[[nodiscard]] std::string from_c16(const char16_t* units, std::size_t capacity);
/// `text` as UTF-16 followed by one zero unit (the zero is part of the result).
/// Invalid UTF-8 is replaced by U+FFFD. Any thread.
[[nodiscard]] std::u16string to_c16(std::string_view text);

/// Owns one reference to a VST3 object and releases it when dropped.
template <class I>
class Ref {
 public:
  Ref() = default;
  /// Takes over a reference the caller already owns (a creation or query result).
  [[nodiscard]] static Ref adopt(I* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  /// Adds a reference of its own.
  [[nodiscard]] static Ref share(I* object) {
    if (object != nullptr) object->addRef();
    return adopt(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) object_->addRef();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (I* object = std::exchange(object_, nullptr)) object->release();
  }
  /// Hands the reference to the caller.
  [[nodiscard]] I* detach() { return std::exchange(object_, nullptr); }
  [[nodiscard]] I* get() const { return object_; }
  I* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  I* object_ = nullptr;
};

/// Asks `object` for interface `I`; empty when it does not answer (or answers null).
template <class I>
[[nodiscard]] Ref<I> query(FUnknown* object) {
  if (object == nullptr) return {};
  void* out = nullptr;
  if (object->queryInterface(I::iid.bytes, &out) != kResultOk || out == nullptr) return {};
  return Ref<I>::adopt(static_cast<I*>(out));
}

}  // namespace orvane::vst3
