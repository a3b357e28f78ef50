#pragma once
// Property lists: the XML and binary ("bplist00") forms read into a tree, and the
// binary form written. Component Info.plist files and Audio Unit states use them.
//
// The reader takes untrusted bytes: malformed or hostile input (deep nesting,
// reference loops, offsets past the end, huge counts) is an error with a description,
// never a crash, a hang or an allocation the input's size does not bound.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/error.h"

namespace orvane::platform::plist {

/// An integer as property lists hold it: any signed 64-bit value, or an unsigned one
/// above the signed range (the binary form's 128-bit integers, XML's big numbers).
struct Integer {
  std::int64_t value = 0;
  /// `value` is to be read as `std::uint64_t` and is above INT64_MAX.
  bool unsigned_big = false;

  [[nodiscard]] static Integer from_unsigned(std::uint64_t v) {
    return Integer{static_cast<std::int64_t>(v), v > static_cast<std::uint64_t>(INT64_MAX)};
  }
  /// The value as a signed 64-bit integer, absent when it does not fit.
  [[nodiscard]] std::optional<std::int64_t> as_int64() const {
    if (unsigned_big) return std::nullopt;
    return value;
  }
  friend bool operator==(const Integer&, const Integer&) = default;
};

/// A point in time: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double seconds = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

/// Raw bytes (`<data>` in XML).
struct Data {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

class Value;
using Array = std::vector<Value>;
/// Keys are unique; a repeated key in the input keeps its last value.
using Dictionary = std::map<std::string, Value, std::less<>>;

/// One node of a property list.
class Value {
 public:
  using Storage = std::variant<bool, Integer, double, std::string, Data, Date, Array, Dictionary>;

  Value() : storage_(false) {}
  Value(bool v) : storage_(v) {}
  Value(Integer v) : storage_(v) {}
  Value(std::int64_t v) : storage_(Integer{v}) {}
  Value(int v) : storage_(Integer{v}) {}
  Value(double v) : storage_(v) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(Data v) : storage_(std::move(v)) {}
  Value(Date v) : storage_(v) {}
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dictionary v) : storage_(std::move(v)) {}

  [[nodiscard]] const Storage& storage() const { return storage_; }
  [[nodiscard]] Storage& storage() { return storage_; }

  [[nodiscard]] const bool* boolean() const { return std::get_if<bool>(&storage_); }
  [[nodiscard]] const Integer* integer() const { return std::get_if<Integer>(&storage_); }
  [[nodiscard]] const double* real() const { return std::get_if<double>(&storage_); }
  [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&storage_); }
  [[nodiscard]] const Data* data() const { return std::get_if<Data>(&storage_); }
  [[nodiscard]] const Date* date() const { return std::get_if<Date>(&storage_); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&storage_); }
  [[nodiscard]] const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

  /// The value of `key` when this is a dictionary holding it.
  [[nodiscard]] const Value* find(std::string_view key) const;

  /// Structural equality; reals compare by value (so NaN differs from itself).
  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

/// Which form a property list was read from.
enum class Format { Xml, Binary };

struct Document {
  Value root;
  Format format = Format::Xml;
};

/// Deepest nesting of arrays and dictionaries the reader accepts.
inline constexpr int kMaxDepth = 512;

/// Reads a property list in the XML or the binary form (told apart by the first
/// bytes). Errors are `ErrorKind::InvalidData` with a description of what is wrong.
/// Any thread.
[[nodiscard]] Result<Document> read(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<Document> read(std::string_view bytes);

/// Writes `root` in the binary form, version 1.0. Fails only for a tree deeper than
/// `kMaxDepth`. Equal strings, numbers, dates and data are written once. Any thread.
[[nodiscard]] Result<std::vector<std::uint8_t>> write_binary(const Value& root);

}  // namespace orvane::platform::plist
