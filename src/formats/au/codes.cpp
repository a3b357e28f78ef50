/*
 * Turns Audio Unit component codes into text and back, and builds a unit's descriptor from its
 * registry entry. fourcc_text and parse_fourcc undo each other: printable codes travel as four
 * characters and any other code as a hexadecimal form. id_text and parse_id join or split three
 * such codes with single spaces. describe_code brings the rest together: it looks up the unit's
 * listed type, splits the registered name into vendor and product, formats the version and asks a
 * Bundles for the bundle path, by code before by name.
 */
#include "formats/au/codes.h"

#include <cstdio>

#include "wire/text.h"

namespace orvane::au {
namespace {

// Printable ASCII runs from space (0x20) through tilde (0x7E), so any control or high byte forces
// the hexadecimal form.
bool printable(unsigned char c) {
  return c >= 0x20 && c <= 0x7E;
}

}  // namespace

std::string fourcc_text(std::uint32_t code) {
  // The most significant byte comes first, the same order fourcc() packs in.
  const char chars[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                         static_cast<char>(code >> 8), static_cast<char>(code)};
  for (const char c : chars) {
    if (!printable(static_cast<unsigned char>(c))) {
      // Ten characters for "0x" and eight digits, plus the terminating null.
      char hex[11];
      std::snprintf(hex, sizeof hex, "0x%08x", code);
      return hex;
    }
  }
  return std::string(chars, 4);
}

std::optional<FourccRead> parse_fourcc(std::string_view text) {
  // The hexadecimal form is tried first. It must end the text or be followed by a space. If its
  // eight digits fail to parse, the text falls through and is read as four printable characters,
  // so "0xZZZZZZZZ" yields the code of "0xZZ".
  if (text.size() >= 10 && text.starts_with("0x") && (text.size() == 10 || text[10] == ' ')) {
    if (const auto code = parse_hex_u32(text.substr(2, 8))) {
      return FourccRead{*code, text.substr(10)};
    }
  }
  if (text.size() < 4) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!printable(c)) return std::nullopt;
    // The packing order matches the unpacking in fourcc_text, so any printable code survives the
    // round trip.
    code = (code << 8) | c;
  }
  return FourccRead{code, text.substr(4)};
}

std::string id_text(const ComponentCode& code) {
  return fourcc_text(code.type) + " " + fourcc_text(code.subtype) + " " +
         fourcc_text(code.manufacturer);
}

std::optional<ComponentCode> parse_id(std::string_view id) {
  std::uint32_t codes[3];
  std::string_view rest = id;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // After a hexadecimal code the separating space is still at the start of rest, and exactly
      // one is consumed.
      if (!rest.starts_with(' ')) return std::nullopt;
      rest.remove_prefix(1);
    }
    const auto read = parse_fourcc(rest);
    if (!read) return std::nullopt;
    codes[i] = read->code;
    rest = read->rest;
  }
  // Any trailing text, even one more space, rejects the id.
  if (!rest.empty()) return std::nullopt;
  return ComponentCode{codes[0], codes[1], codes[2]};
}

const UnitType* unit_type(std::uint32_t type) {
  for (const UnitType& t : kUnitTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

std::string version_text(std::uint32_t version) {
  // Major takes the top 16 bits, and minor and dot take one byte each: 0x00010203 gives "1.2.3".
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

SplitName split_name(std::string_view full_name, std::uint32_t manufacturer) {
  SplitName out;
  // Only the first colon splits, so "Acme: Verb: Big" gives vendor "Acme" and name "Verb: Big".
  const std::size_t colon = full_name.find(':');
  if (colon == std::string_view::npos) {
    out.name = trim_white_space(full_name);
  } else {
    out.vendor = trim_white_space(full_name.substr(0, colon));
    out.name = trim_white_space(full_name.substr(colon + 1));
  }
  // This also covers ": Product", whose vendor part trims to empty.
  if (out.vendor.empty()) out.vendor = trim_white_space(fourcc_text(manufacturer));
  return out;
}

void Bundles::add_name(const std::string& bundle_path) {
  const auto stem = path_file_stem(bundle_path);
  if (!stem) return;
  // emplace keeps an existing key, so the first bundle with a given lower-cased stem wins.
  by_name_.emplace(unicode_lower(*stem), bundle_path);
}

std::string Bundles::path_for(const ComponentCode& code, std::string_view name) const {
  if (const auto found = by_code_.find(code); found != by_code_.end()) return found->second;
  // The unit name is lower-cased the same way add_name lower-cased the stems.
  if (const auto found = by_name_.find(unicode_lower(name)); found != by_name_.end()) {
    return found->second;
  }
  return {};
}

std::optional<PluginInfo> describe_code(const ComponentCode& code,
                                        std::optional<std::string_view> full_name,
                                        std::uint32_t version, const Bundles& bundles) {
  const UnitType* type = unit_type(code.type);
  if (type == nullptr) return std::nullopt;
  // With no registry name, the subtype's text becomes the product name and the vendor comes from
  // the manufacturer code.
  const std::string fallback_name = fourcc_text(code.subtype);
  SplitName split = split_name(full_name.value_or(fallback_name), code.manufacturer);
  PluginInfo info;
  info.plugin.format = Format::AudioUnit;
  // The lookup uses the trimmed product name, not the full "Vendor: Product" text.
  info.plugin.path = bundles.path_for(code, split.name);
  info.plugin.id = id_text(code);
  info.plugin.name = std::move(split.name);
  info.plugin.vendor = std::move(split.vendor);
  info.plugin.windows = false;
  info.instrument = type->instrument;
  info.midi_input = type->midi_input;
  info.category = std::string(type->category);
  info.version = version_text(version);
  return info;
}

}  // namespace orvane::au
