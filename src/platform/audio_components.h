#pragma once
// The C++ side of the Audio Unit services: what the host and the tests need beyond the
// published calls of audio_toolbox.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_toolbox.h"

namespace orvane::platform::au {

/// The folders the registry reads component bundles from, in order: the system-wide
/// folder, the user's (when HOME is set) and the system's own.
[[nodiscard]] std::array<std::string, 3> component_folders();

/// Reads the component folders again, as at first use: components found before keep
/// their handles (still valid) but are no longer found; components registered
/// in-process stay. For tests that install bundles after the registry was built.
/// Main thread.
void rescan_components();

/// The bundle a component was registered from (the one whose Info.plist declares it),
/// as the registry found it in its folder; empty for a component registered in this
/// process. Any thread.
[[nodiscard]] std::string component_bundle(AudioComponent component);

/// The four-character code of a registry text: at most 4 bytes, padded on the right
/// with spaces, first byte most significant ("abc" is 'abc '). Absent for longer text.
[[nodiscard]] std::optional<std::uint32_t> four_char_code(std::string_view text);

/// The Cocoa-view route's class lookup: loads the view bundle at `bundle` (once per
/// process; it stays loaded) and finds the factory its executable exports for
/// `class_name` (the symbol `<class_name>_uiViewForAudioUnit`). Null when either is
/// missing. Main thread.
[[nodiscard]] AUCocoaViewFactoryFunction find_view_factory(CFURLRef bundle, CFStringRef class_name);

}  // namespace orvane::platform::au
