#pragma once
// Our own byte format for an LV2 instance's state, little-endian throughout:
//
//   "OLV2"                       magic
//   u32 1                        format version
//   str plugin URI               the state loads only into this plug-in
//   u32 n, n × (str symbol, f32 value)
//                                control input values by port symbol, in port order
//   u32 m, m × (str key URI, str type URI, u32 flags, u32 size, size bytes)
//                                the properties the plug-in's state:interface stored,
//                                sorted by key; an atom:URID value is stored as the
//                                URI text it stands for, as ids differ between runs
//
// where str is a u32 byte length followed by that many UTF-8 bytes. Nothing may
// follow the last property.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/error.h"

namespace orvane::lv2 {

inline constexpr char kStateMagic[4] = {'O', 'L', 'V', '2'};
inline constexpr std::uint32_t kStateVersion = 1;

struct StateProperty {
  std::string key;
  std::string type;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> value;

  bool operator==(const StateProperty&) const = default;
};

struct SavedState {
  std::string uri;
  std::vector<std::pair<std::string, float>> controls;
  std::vector<StateProperty> properties;

  bool operator==(const SavedState&) const = default;
};

/// The bytes of `state`. Any thread.
[[nodiscard]] std::vector<std::uint8_t> encode_state(const SavedState& state);

/// Reads bytes written by `encode_state`; every length is checked against what is
/// left, so truncated or foreign bytes give an error. Any thread.
[[nodiscard]] Result<SavedState> decode_state(std::span<const std::uint8_t> bytes);

}  // namespace orvane::lv2
