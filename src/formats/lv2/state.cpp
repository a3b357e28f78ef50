/*
 * Turns a SavedState into one byte blob and back: the magic bytes, a version, the plug-in URI,
 * each control as symbol and float bits, then each property as key, type, flags and value. Every
 * integer is four bytes, lowest first, whatever the host's byte order, and every string or byte
 * run carries such a length in front. Decoding goes through a Reader that consumes its span from
 * the front, fails with InvalidData as soon as too few bytes remain, and refuses a wrong magic,
 * another version or bytes left over.
 */
#include "formats/lv2/state.h"

#include <bit>
#include <cstring>

namespace orvane::lv2 {
namespace {

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}
void put_str(std::vector<std::uint8_t>& out, const std::string& text) {
  put_bytes(out, text.data(), text.size());
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  Result<std::uint32_t> u32() {
    if (rest_.size() < 4) return truncated();
    // Rebuilds the value lowest byte first, matching put_u32 on any host.
    const std::uint32_t value = std::uint32_t{rest_[0]} | std::uint32_t{rest_[1]} << 8 |
                                std::uint32_t{rest_[2]} << 16 | std::uint32_t{rest_[3]} << 24;
    rest_ = rest_.subspan(4);
    return value;
  }
  Result<std::span<const std::uint8_t>> bytes() {
    const std::uint32_t size = ORVANE_TRY(u32());
    if (rest_.size() < size) return truncated();
    // The span points into the caller's bytes, so it is only valid while they live.
    const auto out = rest_.first(size);
    rest_ = rest_.subspan(size);
    return out;
  }
  Result<std::string> str() {
    const auto b = ORVANE_TRY(bytes());
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  /// A count of records of at least `record` bytes each, refused when the bytes left
  /// cannot hold that many (so a forged count cannot make us reserve a lot).
  Result<std::uint32_t> count(std::size_t record) {
    const std::uint32_t n = ORVANE_TRY(u32());
    // Dividing instead of multiplying keeps the check from overflowing: with 20 bytes left and
    // records of 8, any count above 2 is refused.
    if (n > rest_.size() / record) return truncated();
    return n;
  }
  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  static std::unexpected<Error> truncated() {
    return fail("the LV2 state is truncated", ErrorKind::InvalidData);
  }
  std::span<const std::uint8_t> rest_;
};

}  // namespace

std::vector<std::uint8_t> encode_state(const SavedState& state) {
  std::vector<std::uint8_t> out(std::begin(kStateMagic), std::end(kStateMagic));
  put_u32(out, kStateVersion);
  put_str(out, state.uri);
  put_u32(out, static_cast<std::uint32_t>(state.controls.size()));
  for (const auto& [symbol, value] : state.controls) {
    put_str(out, symbol);
    // The float is stored as its bit pattern, so every value, NaN and -0 included, comes back bit
    // for bit.
    put_u32(out, std::bit_cast<std::uint32_t>(value));
  }
  put_u32(out, static_cast<std::uint32_t>(state.properties.size()));
  for (const StateProperty& property : state.properties) {
    put_str(out, property.key);
    put_str(out, property.type);
    put_u32(out, property.flags);
    put_bytes(out, property.value.data(), property.value.size());
  }
  return out;
}

Result<SavedState> decode_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kStateMagic ||
      std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) != 0) {
    return fail("not an LV2 state of this host", ErrorKind::InvalidData);
  }
  Reader in(bytes.subspan(sizeof kStateMagic));
  const std::uint32_t version = ORVANE_TRY(in.u32());
  if (version != kStateVersion) {
    return fail("unknown LV2 state version " + std::to_string(version), ErrorKind::InvalidData);
  }
  SavedState state;
  state.uri = ORVANE_TRY(in.str());
  // A control needs at least 8 bytes: an empty symbol's length and the value.
  const std::uint32_t controls = ORVANE_TRY(in.count(8));
  state.controls.reserve(controls);
  for (std::uint32_t i = 0; i < controls; ++i) {
    std::string symbol = ORVANE_TRY(in.str());
    const float value = std::bit_cast<float>(ORVANE_TRY(in.u32()));
    state.controls.emplace_back(std::move(symbol), value);
  }
  // A property needs at least 16 bytes: the lengths of key, type and value plus the flags.
  const std::uint32_t properties = ORVANE_TRY(in.count(16));
  state.properties.reserve(properties);
  for (std::uint32_t i = 0; i < properties; ++i) {
    StateProperty property;
    property.key = ORVANE_TRY(in.str());
    property.type = ORVANE_TRY(in.str());
    property.flags = ORVANE_TRY(in.u32());
    const auto value = ORVANE_TRY(in.bytes());
    property.value.assign(value.begin(), value.end());
    state.properties.push_back(std::move(property));
  }
  // Only a blob that ends exactly after the last property decodes; anything after it is refused
  // rather than ignored.
  if (!in.done()) return fail("the LV2 state has trailing bytes", ErrorKind::InvalidData);
  return state;
}

}  // namespace orvane::lv2
