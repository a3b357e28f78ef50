#pragma once
// An Audio Unit's own editor view: obtained from the unit (its Cocoa view factory, or
// else a view controller it delivers asynchronously) and placed inside a window of the
// window host. On this platform a view is an X11 window the unit creates. Main thread.

#include <optional>

#include "wire/error.h"
#include "platform/audio_toolbox.h"

namespace orvane::au {

/// The unit's view. The unit owns the window; this host only moves it in and out of
/// its own windows.
struct Editor {
  unsigned long view = 0;  // X11 window id
};

/// True when the unit names a Cocoa view (a property value large enough for a bundle
/// location and one class) or is a version-3 unit that may deliver a view controller.
[[nodiscard]] bool unit_has_editor(AudioUnit unit, bool is_v3);

/// The unit's view: from its Cocoa view factory, or else from a view controller it
/// delivers within 5 s. Fails with "the Audio Unit has no editor".
[[nodiscard]] Result<Editor> make_editor(AudioUnit unit);

/// The view's size in pixels, each side rounded and at least 1; absent when the view
/// cannot be measured.
struct ViewSize {
  double width = 1;
  double height = 1;
};
[[nodiscard]] std::optional<ViewSize> view_size(const Editor& editor);

/// Moves the view to the top-left corner of the window it is in.
void set_view_origin(const Editor& editor);

/// Puts the view inside the content window `parent` (an X11 window id) and shows it.
void attach_view(const Editor& editor, unsigned long parent);

/// Hides the view and takes it out of the window it was in.
void detach_view(const Editor& editor);

}  // namespace orvane::au
