#pragma once
// Compact JSON writing: no whitespace, keys in the order written, the exact string
// escapes of the wire format, finite floats in their shortest round-trip form (a
// whole number keeps ".0"), NaN and infinities as null.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::json {

/// Appends JSON to a string. Commas and colons are placed automatically.
/// Nesting deeper than `kMaxDepth` is a programming error (asserted).
class Writer {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  /// An object key; the next value written is its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  /// A value written by the caller, already valid JSON.
  void raw(std::string_view json);
  /// Opens a string value whose body the caller appends to `out()` unescaped
  /// (hex text); `end_raw_string` closes it.
  void begin_raw_string();
  void end_raw_string();

  [[nodiscard]] std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  int depth_ = 0;
  bool first_[kMaxDepth + 1] = {true};
  bool after_key_ = false;
};

/// Appends `text` as a JSON string literal with the wire escapes; bytes that are not
/// UTF-8 are replaced as `lossy_utf8` does.
void append_string(std::string& out, std::string_view text);
/// Appends a finite double in its shortest round-trip form: plain decimal from 1e-5
/// up to below 1e16 ("1.0", "0.5", "0.00001", "1000000000000000.0"), scientific
/// without "+" outside it ("1e16", "1.5e-7", "-2.5e300"); null for NaN and infinities.
void append_f64(std::string& out, double value);

}  // namespace orvane::json
