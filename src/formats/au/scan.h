#pragma once
// Scanning Audio Unit bundles: the codes a bundle's Info.plist declares, and the
// descriptors of registered units. Main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/au/codes.h"
#include "wire/descriptor.h"
#include "wire/error.h"
#include "platform/audio_toolbox.h"
#include "platform/cf_values.h"

namespace orvane::au {

/// The codes of the "AudioComponents" entries of the bundle's Contents/Info.plist, in
/// order; entries without three usable codes are skipped. Fails when the file cannot
/// be read (the system error), is no property list, or its root is no dictionary.
[[nodiscard]] Result<std::vector<ComponentCode>> bundle_codes(std::string_view path);

/// The descriptor of a registered unit of a listed type; absent when the registry
/// cannot describe it.
[[nodiscard]] std::optional<PluginInfo> describe(AudioComponent component, const Bundles& bundles);

/// The value of a text key in a dictionary, retained for the caller; empty when absent.
[[nodiscard]] platform::cf::Ref get(CFDictionaryRef dictionary, std::string_view key);

/// The registered component with exactly this code that belongs to the bundle at
/// `bundle`: the one registered from that bundle, else one registered in this process
/// (such a unit has no bundle of its own and is placed by name). Never another
/// bundle's, so a bundle that declares someone else's codes cannot stand in for it.
/// An empty `bundle` takes the first component with the code. Null when none fits.
[[nodiscard]] AudioComponent find_component(const ComponentCode& code, std::string_view bundle);

}  // namespace orvane::au
