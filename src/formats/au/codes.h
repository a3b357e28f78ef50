#pragma once
// Component codes of Audio Units: four-character codes, the id text that names one
// unit (three codes), the unit types this host lists, and how a registry entry
// becomes a descriptor. Pure functions; any thread.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wire/descriptor.h"
#include "platform/audio_toolbox.h"

namespace orvane::au {

/// A four-character code packed with its first character in the most significant byte.
[[nodiscard]] constexpr std::uint32_t fourcc(const char (&text)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

/// What identifies one registered unit: type, subtype and manufacturer.
struct ComponentCode {
  std::uint32_t type = 0;
  std::uint32_t subtype = 0;
  std::uint32_t manufacturer = 0;

  auto operator<=>(const ComponentCode&) const = default;
};

/// The four characters of `code` when all are printable ASCII (space included), else
/// "0x" and 8 lower-case hexadecimal digits.
[[nodiscard]] std::string fourcc_text(std::uint32_t code);

/// One code read from the start of a text, and what follows it.
struct FourccRead {
  std::uint32_t code = 0;
  std::string_view rest;
};

/// Reads one code written by `fourcc_text` from the start of `text`: "0x" and 8
/// hexadecimal digits followed by the end or a space, else 4 printable ASCII bytes.
[[nodiscard]] std::optional<FourccRead> parse_fourcc(std::string_view text);

/// The id text of a unit: its three codes' texts separated by single spaces.
[[nodiscard]] std::string id_text(const ComponentCode& code);

/// Reads an id text: three codes separated by single spaces and nothing after.
[[nodiscard]] std::optional<ComponentCode> parse_id(std::string_view id);

/// A unit type this host lists, with what its descriptors say.
struct UnitType {
  std::uint32_t type;
  std::string_view category;
  bool instrument;
  bool midi_input;
};

/// The listed types in the order a registry enumeration visits them: effects,
/// instruments, music effects, MIDI processors.
inline constexpr UnitType kUnitTypes[] = {
    {kAudioUnitType_Effect, "Fx", false, false},
    {kAudioUnitType_MusicDevice, "Instrument", true, true},
    {kAudioUnitType_MusicEffect, "Fx|Music Effect", false, true},
    {kAudioUnitType_MIDIProcessor, "MIDI Effect", false, true},
};

/// The listed type `type`, or null when units of that type are never listed.
[[nodiscard]] const UnitType* unit_type(std::uint32_t type);

/// The "major.minor.dot" text of a registry version 0xMMMMmmDD.
[[nodiscard]] std::string version_text(std::uint32_t version);

/// Vendor and product of a registered name "Vendor: Product". Without a vendor part
/// the vendor is the manufacturer code's text.
struct SplitName {
  std::string vendor;
  std::string name;
};
[[nodiscard]] SplitName split_name(std::string_view full_name, std::uint32_t manufacturer);

/// Where each described unit's bundle is: bundles that declare codes by code, the
/// others by their lower-cased file stem. The first bundle entered under a key keeps it.
class Bundles {
 public:
  void add_code(const ComponentCode& code, const std::string& path) {
    by_code_.emplace(code, path);
  }
  void add_name(const std::string& bundle_path);
  /// The bundle of `code`, else of a bundle named like the unit, else "".
  [[nodiscard]] std::string path_for(const ComponentCode& code, std::string_view name) const;

 private:
  std::map<ComponentCode, std::string> by_code_;
  std::map<std::string, std::string> by_name_;
};

/// The descriptor of a registered unit of a listed type; absent for other types.
/// `full_name` is the registry's name, absent when it has none.
[[nodiscard]] std::optional<PluginInfo> describe_code(const ComponentCode& code,
                                                      std::optional<std::string_view> full_name,
                                                      std::uint32_t version,
                                                      const Bundles& bundles);

}  // namespace orvane::au
