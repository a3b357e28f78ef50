#pragma once
// How large a saved plug-in state may grow: the link carries a state as hex text in
// one frame, so every format stops collecting a state once it passes that size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/error.h"

namespace orvane {

/// The largest saved state the link can carry: a state travels as hex text, two
/// characters a byte, in one frame of at most 512 MiB together with its 12 bytes of
/// JSON around it. Adapters stop collecting a state as soon as it grows past this, so
/// a plug-in that writes gigabytes costs no more than this to refuse.
inline constexpr std::size_t kMaxStateBytes = 268'435'450;

/// The error of a state larger than `kMaxStateBytes`, the same in every format.
[[nodiscard]] Error state_too_large();

/// Makes room for `size` bytes (at most `limit`) in a state being collected: grown by
/// doubling as usual, but never reserving past `limit`, so the last doubling cannot
/// take twice what the state may hold. Throws what allocation throws.
void reserve_state(std::vector<std::uint8_t>& bytes, std::size_t size,
                   std::size_t limit = kMaxStateBytes);

}  // namespace orvane
