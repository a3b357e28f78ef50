#include "formats/au/editor.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/text.h"
#include "platform/audio_components.h"
#include "platform/core_foundation.h"
#include "platform/main_thread.h"

namespace orvane::au {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFactoryWidth = 640;
constexpr double kFactoryHeight = 400;
constexpr auto kViewControllerTimeout = std::chrono::seconds(5);
constexpr auto kWaitSlice = std::chrono::milliseconds(2);
constexpr CFTimeInterval kRunLoopSlice = 0.005;
constexpr const char* kNoEditor = "the Audio Unit has no editor";

// The connection through which this host moves units' views. The views belong to the
// units' own connections; any client may reparent and measure them. A lost server
// marks the connection lost instead of ending the process, and the next use opens a
// new one, also when DISPLAY names another server by then.
class ViewConnection {
 public:
  Display* get() {
    const char* name = std::getenv("DISPLAY");
    const std::string wanted = name != nullptr ? name : "";
    // A round trip finds a server that went away since the last use.
    if (display_ != nullptr && !lost_ && wanted == name_) XSync(display_, False);
    if (display_ != nullptr && (lost_ || wanted != name_)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    if (display_ == nullptr) {
      display_ = XOpenDisplay(nullptr);
      name_ = wanted;
      lost_ = false;
      if (display_ != nullptr) XSetIOErrorExitHandler(display_, &ViewConnection::on_lost, this);
    }
    return display_;
  }

 private:
  static void on_lost(Display*, void* self) { static_cast<ViewConnection*>(self)->lost_ = true; }

  Display* display_ = nullptr;
  std::string name_;
  bool lost_ = false;
};

Display* view_display() {
  static ViewConnection& connection = *new ViewConnection;
  return connection.get();
}

// Runs X requests on the view connection with protocol errors caught, so a view the
// unit already destroyed is a failed request instead of the end of the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    failed_ = false;
    previous_ = XSetErrorHandler(&ErrorTrap::on_error);
  }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Whether a request sent so far failed.
  bool failed() {
    XSync(display_, False);
    return failed_;
  }

 private:
  static int on_error(Display*, XErrorEvent*) {
    failed_ = true;
    return 0;
  }

  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
  static inline bool failed_ = false;
};

double side(unsigned int pixels) {
  return std::max(1.0, std::round(static_cast<double>(pixels)));
}

// Through the unit's Cocoa view factory; absent when that route gives no view.
std::optional<Editor> factory_view(AudioUnit unit) {
  UInt32 size = 0;
  if (AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size,
                               nullptr) != noErr ||
      size <= 15) {
    return std::nullopt;
  }
  std::vector<CFTypeRef> entries(size / sizeof(CFTypeRef), nullptr);
  UInt32 read = static_cast<UInt32>(entries.size() * sizeof(CFTypeRef));
  if (AudioUnitGetProperty(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0,
                           entries.data(), &read) != noErr) {
    return std::nullopt;
  }
  AUCocoaViewFactoryFunction factory = nullptr;
  if (entries[0] != nullptr && entries[1] != nullptr) {
    factory = platform::au::find_view_factory(static_cast<CFURLRef>(entries[0]),
                                              static_cast<CFStringRef>(entries[1]));
  }
  for (const CFTypeRef entry : entries) {
    if (entry != nullptr) CFRelease(entry);
  }
  if (factory == nullptr) return std::nullopt;
  const unsigned long view = factory(unit, kFactoryWidth, kFactoryHeight);
  if (view == 0) return std::nullopt;
  return Editor{view};
}

// Where a view controller's view arrives; shared by the waiting opener and the unit,
// which may deliver after the opener gave up.
struct ViewSlot {
  std::mutex mutex;
  std::optional<unsigned long> view;
};

void on_view(void* context, unsigned long window_id) noexcept {
  auto* slot = static_cast<std::shared_ptr<ViewSlot>*>(context);
  {
    std::lock_guard lock((*slot)->mutex);
    (*slot)->view = window_id;
  }
  delete slot;
}

Result<Editor> controller_view(AudioUnit unit) {
  const auto slot = std::make_shared<ViewSlot>();
  auto* context = new std::shared_ptr<ViewSlot>(slot);
  const AUViewControllerRequest request{on_view, context};
  if (AudioUnitSetProperty(unit, kAudioUnitProperty_RequestViewController, kAudioUnitScope_Global,
                           0, &request, sizeof request) != noErr) {
    delete context;  // the unit refused the request and keeps no callback
    return fail(kNoEditor);
  }
  const auto start = Clock::now();
  std::optional<unsigned long> view;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      view = slot->view;
    }
    if (view || Clock::now() - start > kViewControllerTimeout) break;
    if (platform::is_main_thread()) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, kRunLoopSlice, true);
    } else {
      std::this_thread::sleep_for(kWaitSlice);
    }
  }
  if (!view || *view == 0) return fail(kNoEditor);
  return Editor{*view};
}

}  // namespace

bool unit_has_editor(AudioUnit unit, bool is_v3) {
  UInt32 size = 0;
  const bool cocoa = AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI,
                                              kAudioUnitScope_Global, 0, &size, nullptr) == noErr &&
                     size > 15;
  return cocoa || is_v3;
}

Result<Editor> make_editor(AudioUnit unit) {
  if (auto editor = factory_view(unit)) return *editor;
  return controller_view(unit);
}

std::optional<ViewSize> view_size(const Editor& editor) {
  Display* display = view_display();
  if (display == nullptr || editor.view == 0) return std::nullopt;
  ErrorTrap trap(display);
  Window root;
  int x, y;
  unsigned int width = 1, height = 1, border, depth;
  if (!XGetGeometry(display, editor.view, &root, &x, &y, &width, &height, &border, &depth) ||
      trap.failed()) {
    return std::nullopt;
  }
  return ViewSize{side(width), side(height)};
}

void set_view_origin(const Editor& editor) {
  Display* display = view_display();
  if (display == nullptr || editor.view == 0) return;
  ErrorTrap trap(display);
  XMoveWindow(display, editor.view, 0, 0);
}

void attach_view(const Editor& editor, unsigned long parent) {
  Display* display = view_display();
  if (display == nullptr || editor.view == 0) return;
  ErrorTrap trap(display);
  XReparentWindow(display, editor.view, parent, 0, 0);
  XMapWindow(display, editor.view);
}

void detach_view(const Editor& editor) {
  Display* display = view_display();
  if (display == nullptr || editor.view == 0) return;
  ErrorTrap trap(display);
  XUnmapWindow(display, editor.view);
  XReparentWindow(display, editor.view, DefaultRootWindow(display), 0, 0);
}

}  // namespace orvane::au
