/*
 * Finds the Audio Unit components that a bundle provides. bundle_codes reads the bundle's
 * Info.plist and collects the type, subtype and manufacturer codes in its AudioComponents array.
 * scan_bundle looks up registered components with those codes in that bundle and fails when
 * another bundle registers the same code. When the plist declares no codes, it instead matches
 * registered components by the path that describe reports, resolved through a map of the installed
 * component folders.
 */
#include "formats/au/scan.h"

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "formats/au/au.h"
#include "wire/text.h"
#include "platform/audio_components.h"
#include "platform/bundle.h"
#include "platform/core_foundation.h"

namespace orvane::au {
namespace {

using platform::cf::Ref;

// The Info.plist's bytes, read as the registry reads them: a regular file of at most
// `platform::kMaxTextFileSize` bytes, so a bundle the registry cannot read does not
// scan as one without units. A system error comes back alone, without the path.
Result<std::string> read_info_plist_bytes(const std::string& bundle) {
  auto bytes = platform::read_file(bundle + "/Contents/Info.plist");
  // Errors carrying a system code are replaced by a bare system error. Other errors and successes
  // pass through unchanged.
  if (!bytes && bytes.error().os_code()) return fail(Error::os(*bytes.error().os_code()));
  return bytes;
}

bool has_type(CFTypeRef value, CFTypeID type) {
  return value != nullptr && CFGetTypeID(value) == type;
}

// A code given as a string of at most 4 bytes, or as a number (its low 32 bits).
std::optional<std::uint32_t> code_of(CFTypeRef value) {
  // Strings go through four_char_code, which refuses texts longer than 4 bytes.
  if (has_type(value, CFStringGetTypeID())) {
    const auto text = platform::cf::string_text(value);
    if (!text) return std::nullopt;
    return platform::au::four_char_code(*text);
  }
  if (has_type(value, CFNumberGetTypeID())) {
    SInt64 number = 0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number)) {
      return std::nullopt;
    }
    // Keeps the low 32 bits. Example: -1 becomes 0xFFFFFFFF.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(number));
  }
  return std::nullopt;
}

std::optional<ComponentCode> entry_code(CFDictionaryRef entry) {
  const auto type = code_of(get(entry, "type").get());
  const auto subtype = code_of(get(entry, "subtype").get());
  const auto manufacturer = code_of(get(entry, "manufacturer").get());
  // An entry lacking any of the three codes yields nothing.
  if (!type || !subtype || !manufacturer) return std::nullopt;
  return ComponentCode{*type, *subtype, *manufacturer};
}

AudioComponentDescription search_for(const ComponentCode& code) {
  // Zero flags and mask in the last two fields.
  return AudioComponentDescription{code.type, code.subtype, code.manufacturer, 0, 0};
}

// Whether two paths name one bundle: equal component by component, or one folder
// once links and relative parts are resolved.
bool same_bundle(std::string_view a, std::string_view b) {
  if (path_equals(a, b)) return true;
  std::error_code error;
  // A filesystem error, such as a path that does not exist, counts as not the same bundle.
  return std::filesystem::equivalent(std::filesystem::path(a), std::filesystem::path(b), error);
}

// A bundle other than the one at `path` from which a component with `code` was
// registered, or empty.
std::string other_bundle_declaring(const ComponentCode& code, std::string_view path) {
  const AudioComponentDescription search = search_for(code);
  for (AudioComponent component = AudioComponentFindNext(nullptr, &search); component != nullptr;
       component = AudioComponentFindNext(component, &search)) {
    std::string from = platform::au::component_bundle(component);
    // Components whose bundle is unknown are not counted as declared by another bundle.
    if (!from.empty() && !same_bundle(from, path)) return from;
  }
  return {};
}

// Every bundle in the component folders, entered by its declared codes or else by its
// file stem. Folders and entries that cannot be read are passed over.
Bundles installed_bundles() {
  Bundles bundles;
  for (const std::string& folder : platform::au::component_folders()) {
    if (folder.empty()) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string path = folder + "/" + entry->d_name;
      // Skips "." and "..", and any other entry without the extension.
      if (path_extension(path) != "component") continue;
      const auto codes = bundle_codes(path);
      // A bundle whose plist cannot be read, or that lists no codes, is entered by its name.
      if (codes && !codes->empty()) {
        for (const ComponentCode& code : *codes) bundles.add_code(code, path);
      } else {
        bundles.add_name(path);
      }
    }
    ::closedir(dir);
  }
  return bundles;
}

}  // namespace

Ref get(CFDictionaryRef dictionary, std::string_view key) {
  const Ref key_string = platform::cf::make_string(key);
  const void* value = nullptr;
  // A null dictionary, a key that cannot be made into a string, and an absent key all give an
  // empty Ref.
  if (dictionary == nullptr || !key_string ||
      !CFDictionaryGetValueIfPresent(dictionary, key_string.get(), &value)) {
    return {};
  }
  // CFDictionaryGetValueIfPresent does not transfer ownership, so the value is retained.
  return Ref::retain(value);
}

Result<std::vector<ComponentCode>> bundle_codes(std::string_view path) {
  const std::string bundle(path);
  const std::string bytes = ORVANE_TRY(read_info_plist_bytes(bundle));
  const Ref data = Ref::adopt(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                           static_cast<CFIndex>(bytes.size())));
  CFErrorRef error = nullptr;
  const Ref root = Ref::adopt(CFPropertyListCreateWithData(
      nullptr, data.as<CFDataRef>(), kCFPropertyListImmutable, nullptr, &error));
  // Adopted whether parsing succeeded or not, so any error object is released.
  const Ref error_ref = Ref::adopt(error);
  if (!root) {
    return fail(lossy_utf8(bundle) + ": " + platform::cf::error_text(error),
                ErrorKind::InvalidData);
  }
  if (!has_type(root.get(), CFDictionaryGetTypeID())) {
    return fail(lossy_utf8(bundle) + ": Info.plist isn't a dictionary", ErrorKind::InvalidData);
  }
  std::vector<ComponentCode> codes;
  const Ref components = get(root.as<CFDictionaryRef>(), "AudioComponents");
  // A plist without an AudioComponents array gives an empty list, not an error.
  if (!has_type(components.get(), CFArrayGetTypeID())) return codes;
  const auto array = components.as<CFArrayRef>();
  const CFIndex count = CFArrayGetCount(array);
  for (CFIndex i = 0; i < count; ++i) {
    const void* entry = CFArrayGetValueAtIndex(array, i);
    // Entries that are not dictionaries, or whose codes cannot be read, are skipped.
    if (!has_type(entry, CFDictionaryGetTypeID())) continue;
    if (const auto code = entry_code(static_cast<CFDictionaryRef>(entry))) codes.push_back(*code);
  }
  return codes;
}

AudioComponent find_component(const ComponentCode& code, std::string_view bundle) {
  const AudioComponentDescription search = search_for(code);
  // Prefers a component from the bundle. Otherwise returns the first one whose bundle is unknown.
  // An empty bundle takes the first match.
  AudioComponent unplaced = nullptr;
  for (AudioComponent component = AudioComponentFindNext(nullptr, &search); component != nullptr;
       component = AudioComponentFindNext(component, &search)) {
    if (bundle.empty()) return component;
    const std::string from = platform::au::component_bundle(component);
    if (from.empty()) {
      if (unplaced == nullptr) unplaced = component;
    } else if (same_bundle(from, bundle)) {
      return component;
    }
  }
  return unplaced;
}

std::optional<PluginInfo> describe(AudioComponent component, const Bundles& bundles) {
  AudioComponentDescription description{};
  if (AudioComponentGetDescription(component, &description) != noErr) return std::nullopt;
  std::optional<std::string> full_name;
  CFStringRef name = nullptr;
  if (AudioComponentCopyName(component, &name) == noErr) {
    const Ref owned = Ref::adopt(name);
    full_name = platform::cf::string_text(name);
  }
  UInt32 version = 0;
  // Versions that cannot be read are reported as 0.
  if (AudioComponentGetVersion(component, &version) != noErr) version = 0;
  const ComponentCode code{description.componentType, description.componentSubType,
                           description.componentManufacturer};
  return describe_code(code, full_name, version, bundles);
}

Result<std::vector<PluginInfo>> scan_bundle(std::string_view path) {
  const auto codes = ORVANE_TRY(bundle_codes(path));
  std::vector<PluginInfo> found;
  if (!codes.empty()) {
    // The map holds only this bundle's codes.
    Bundles bundles;
    for (const ComponentCode& code : codes) bundles.add_code(code, std::string(path));
    for (const ComponentCode& code : codes) {
      // Types unit_type does not know are skipped.
      if (unit_type(code.type) == nullptr) continue;
      // An id two bundles declare is ambiguous to whoever keeps only the id: report it
      // rather than list either.
      if (const std::string other = other_bundle_declaring(code, path); !other.empty()) {
        return fail(lossy_utf8(path) + ": the Audio Unit " + id_text(code) +
                    " is also declared by " + lossy_utf8(other));
      }
      const AudioComponent component = find_component(code, path);
      // A code the bundle declares but nothing registered is skipped.
      if (component == nullptr) continue;
      if (auto info = describe(component, bundles)) found.push_back(std::move(*info));
    }
    return found;
  }

  // Reached only when the plist was read and parsed yet declares no codes, because read and parse
  // errors already returned above.
  const Bundles bundles = installed_bundles();
  for (const UnitType& type : kUnitTypes) {
    const AudioComponentDescription search{type.type, 0, 0, 0, 0};
    for (AudioComponent component = AudioComponentFindNext(nullptr, &search); component != nullptr;
         component = AudioComponentFindNext(component, &search)) {
      auto info = describe(component, bundles);
      // Kept only when the described path equals the scanned path.
      if (info && path_equals(info->plugin.path, path)) found.push_back(std::move(*info));
    }
  }
  if (found.empty()) return fail(lossy_utf8(path) + " has no registered Audio Units");
  return found;
}

}  // namespace orvane::au
