// The X11 UI of urn:orvane:test:params. It embeds a child window in ui:parent, asks the
// host for 320x200, and on its first idle drags "gain" to -6 dB between a touch begin
// and end. What the host sends back is echoed on "trim" so a test can see it: a meter
// value as itself, a host resize as the new width / 1000.

#include <X11/Xlib.h>
#include <lv2/ui/ui.h>
#include <stdlib.h>
#include <string.h>

// Holds the instance that cleanup closes and that idle, port_event and ui_resize use.
typedef struct {
  Display* display;
  Window window;
  LV2UI_Write_Function write;
  LV2UI_Controller controller;
  LV2UI_Touch* touch;
  int idles;
} Ui;

// Writes one float in format 0 (a plain value) to port 13.
static void write_trim(Ui* self, float value) {
  self->write(self->controller, 13, sizeof value, 0, &value);
}

static LV2UI_Handle instantiate(const LV2UI_Descriptor* descriptor, const char* plugin_uri,
                                const char* bundle_path, LV2UI_Write_Function write_function,
                                LV2UI_Controller controller, LV2UI_Widget* widget,
                                const LV2_Feature* const* features) {
  (void)descriptor;
  (void)plugin_uri;
  (void)bundle_path;
  void* parent = NULL;
  LV2UI_Resize* resize = NULL;
  LV2UI_Touch* touch = NULL;
  for (int i = 0; features && features[i]; ++i) {
    if (strcmp(features[i]->URI, LV2_UI__parent) == 0) parent = features[i]->data;
    if (strcmp(features[i]->URI, LV2_UI__resize) == 0) resize = (LV2UI_Resize*)features[i]->data;
    if (strcmp(features[i]->URI, LV2_UI__touch) == 0) touch = (LV2UI_Touch*)features[i]->data;
  }
  // Without ui:parent the UI cannot embed its window, so instantiation fails.
  if (parent == NULL) return NULL;
  // Opens its own X connection, which cleanup closes again.
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return NULL;
  Ui* self = (Ui*)calloc(1, sizeof(Ui));
  self->display = display;
  self->write = write_function;
  self->controller = controller;
  self->touch = touch;
  // The parent feature carries the X window ID in its pointer, and the child window starts at
  // 320x200.
  self->window = XCreateSimpleWindow(display, (Window)(uintptr_t)parent, 0, 0, 320, 200, 0, 0, 0);
  XMapWindow(display, self->window);
  XFlush(display);
  *widget = (LV2UI_Widget)(uintptr_t)self->window;
  // The 320x200 size is requested only if the host offers ui:resize.
  if (resize != NULL) resize->ui_resize(resize->handle, 320, 200);
  return self;
}

static void cleanup(LV2UI_Handle handle) {
  Ui* self = (Ui*)handle;
  XDestroyWindow(self->display, self->window);
  XCloseDisplay(self->display);
  free(self);
}

static void port_event(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format,
                       const void* buffer) {
  Ui* self = (Ui*)handle;
  // Only plain float values are handled, and events in any other format are ignored.
  if (format != 0 || size != sizeof(float)) return;
  float value;
  memcpy(&value, buffer, sizeof value);
  // Only a positive value on port 8 is echoed, so a value of 0 writes nothing.
  if (port == 8 && value > 0.0f) write_trim(self, value);
}

static int idle(LV2UI_Handle handle) {
  Ui* self = (Ui*)handle;
  // The post-increment makes the gesture run on the first idle call only.
  if (self->idles++ == 0) {
    const float gain = -6.0f;
    // The touch is optional; without it the value is still written, just without the begin and end
    // of the gesture.
    if (self->touch) self->touch->touch(self->touch->handle, 2, true);
    // Writes -6 to port 2.
    self->write(self->controller, 2, sizeof gain, 0, &gain);
    if (self->touch) self->touch->touch(self->touch->handle, 2, false);
  }
  return 0;
}

static int ui_resize(LV2UI_Feature_Handle handle, int width, int height) {
  Ui* self = (Ui*)handle;
  XResizeWindow(self->display, self->window, (unsigned)width, (unsigned)height);
  XFlush(self->display);
  // Echoes the new width on trim; for example, a width of 400 gives 0.4.
  write_trim(self, (float)width / 1000.0f);
  return 0;
}

static const void* extension_data(const char* uri) {
  static const LV2UI_Idle_Interface idle_interface = {idle};
  // The handle is NULL here because the host calls ui_resize with the UI's own handle.
  static const LV2UI_Resize resize = {NULL, ui_resize};
  if (strcmp(uri, LV2_UI__idleInterface) == 0) return &idle_interface;
  if (strcmp(uri, LV2_UI__resize) == 0) return &resize;
  return NULL;
}

static const LV2UI_Descriptor kDescriptor = {"urn:orvane:test:params#ui", instantiate, cleanup,
                                             port_event, extension_data};

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
  // Only index 0 returns this UI, and any other index returns NULL.
  return index == 0 ? &kDescriptor : NULL;
}
