/*
 * Turns raw VST2 plug-in answers into descriptor text, and reads back the id texts it builds.
 * id_text writes 8 upper-case hex digits per id, with a colon between them for a shell member.
 * parse_id accepts only those two exact shapes.
 */
#include "formats/vst2/util.h"

#include <cstdio>

#include "formats/vst2/abi.h"
#include "wire/text.h"

namespace orvane::vst2 {

std::string c_string(const char* buffer, std::size_t capacity) {
  const std::string text = read_c_string(buffer, capacity);
  return std::string(trim_white_space(text));
}

std::string id_hex(std::uint32_t id) {
  // Eight hex digits plus the terminating NUL; every uint32 fits, since 0xFFFFFFFF prints as
  // FFFFFFFF.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  return text;
}

std::string id_text(std::uint32_t unique_id) {
  return id_hex(unique_id);
}

std::string id_text(std::uint32_t shell_id, std::uint32_t member_id) {
  return id_hex(shell_id) + ":" + id_hex(member_id);
}

Result<ParsedId> parse_id(std::string_view id) {
  const auto bad = [&] { return fail("bad VST2 id " + quoted(id)); };
  const std::size_t colon = id.find(':');
  if (colon != std::string_view::npos) {
    // A shell id must be exactly 8 digits, a colon at index 8, then 8 digits, 17 characters in
    // all. For example, "12345678:0000002A" gives member_id 42. The shell half is checked but not
    // kept.
    if (colon != 8 || id.size() != 17) return bad();
    const auto shell = parse_hex_u32(id.substr(0, 8));
    const auto member = parse_hex_u32(id.substr(9, 8));
    if (!shell || !member) return bad();
    return ParsedId{true, static_cast<std::int32_t>(*member)};
  }
  if (id.size() != 8 || !parse_hex_u32(id)) return bad();
  return ParsedId{};
}

std::string version_text(std::int32_t version) {
  // Negative versions clamp to 0. Packed 0x010203 reads as 1.2.3, decimal 1234 also reads as 1.2.3
  // with its last digit dropped, 7 reads as "7", and 0 or less gives an empty string.
  const std::uint32_t m = version > 0 ? static_cast<std::uint32_t>(version) : 0;
  if (version >= 0x10000) {
    return std::to_string(m >> 16) + "." + std::to_string((m >> 8) & 0xFF) + "." +
           std::to_string(m & 0xFF);
  }
  if (version >= 1000) {
    return std::to_string(m / 1000) + "." + std::to_string((m / 100) % 10) + "." +
           std::to_string((m / 10) % 10);
  }
  if (version >= 1) return std::to_string(version);
  return {};
}

std::string category_text(std::int32_t category, std::int32_t flags) {
  switch (category) {
    case abi::kPlugCategSynth:
      return "Instrument|Synth";
    case abi::kPlugCategAnalysis:
      return "Fx|Analyzer";
    case abi::kPlugCategMastering:
      return "Fx|Mastering";
    case abi::kPlugCategSpacializer:
      return "Fx|Spatial";
    case abi::kPlugCategRoomFx:
      return "Fx|Reverb";
    case abi::kPlugSurroundFx:
      return "Fx|Surround";
    case abi::kPlugCategRestoration:
      return "Fx|Restoration";
    case abi::kPlugCategGenerator:
      return "Instrument|Generator";
    default:
      return (flags & abi::effFlagsIsSynth) ? "Instrument" : "Fx";
  }
}

}  // namespace orvane::vst2
