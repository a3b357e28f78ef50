// LV2 test plug-ins against the official headers: control ports of every kind, patch
// parameters and a state interface with several properties (urn:orvane:test:params),
// an instrument (urn:orvane:test:synth), and two that cannot be hosted
// (urn:orvane:test:requires asks for a feature no host offers; urn:orvane:test:crash
// crashes while instantiating).

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

// Is the prefix of the state keys and of the two URIs that urid_value takes.
#define TEST_URI "urn:orvane:test#"

// Sets the size of the ports array; connect_params ignores higher port indices.
enum { kPortCount = 14 };

// Holds the URIDs that are mapped once per instance, plus the four values that save stores and
// restore replaces.
typedef struct {
  LV2_URID_Map* map;
  LV2_URID text_key, blob_key, serial_key, urid_key, atom_string, atom_chunk, atom_int,
      atom_urid, some_urid;
  const float* ports[kPortCount];
  char text[64];
  unsigned char blob[5];
  int serial;
  LV2_URID urid_value;
} Params;

// Is shared by every instance in the process and goes up by one with each instantiation.
static int next_serial = 1;

static LV2_Handle instantiate_params(const LV2_Descriptor* descriptor, double rate,
                                     const char* bundle, const LV2_Feature* const* features) {
  (void)descriptor;
  (void)rate;
  (void)bundle;
  LV2_URID_Map* map = NULL;
  // Walks the feature list up to its NULL terminator; a NULL list is allowed.
  for (int i = 0; features && features[i]; ++i) {
    if (strcmp(features[i]->URI, LV2_URID__map) == 0) map = (LV2_URID_Map*)features[i]->data;
  }
  // The URID map is required; without it instantiation fails.
  if (map == NULL) return NULL;
  Params* self = (Params*)calloc(1, sizeof(Params));
  self->map = map;
  self->text_key = map->map(map->handle, TEST_URI "text");
  self->blob_key = map->map(map->handle, TEST_URI "blob");
  self->serial_key = map->map(map->handle, TEST_URI "serial");
  self->urid_key = map->map(map->handle, TEST_URI "urid");
  self->atom_string = map->map(map->handle, LV2_ATOM__String);
  self->atom_chunk = map->map(map->handle, LV2_ATOM__Chunk);
  self->atom_int = map->map(map->handle, LV2_ATOM__Int);
  self->atom_urid = map->map(map->handle, LV2_ATOM__URID);
  // Every instance starts different, so a restored state shows in the next save.
  self->serial = next_serial++;
  // The serial's parity picks the text: serial 1 gives "odd" and serial 2 gives "even".
  strcpy(self->text, self->serial % 2 ? "odd" : "even");
  // For example, serial 1 gives blob bytes 7, 8, 9, 10, 11.
  for (int i = 0; i < 5; ++i) self->blob[i] = (unsigned char)(self->serial * 7 + i);
  self->urid_value = map->map(map->handle, self->serial % 2 ? TEST_URI "odd" : TEST_URI "even");
  return self;
}

static void connect_params(LV2_Handle handle, uint32_t port, void* data) {
  Params* self = (Params*)handle;
  if (port < kPortCount) self->ports[port] = (const float*)data;
}

// Does no audio processing; the ports exist only to be connected.
static void run_params(LV2_Handle handle, uint32_t frames) {
  (void)handle;
  (void)frames;
}

static void cleanup(LV2_Handle handle) { free(handle); }

static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store,
                             LV2_State_Handle state, uint32_t flags,
                             const LV2_Feature* const* features) {
  (void)flags;
  (void)features;
  Params* self = (Params*)handle;
  // Every value is plain data without pointers, and portable.
  const uint32_t pod = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
  // Stored out of key order on purpose: the host sorts.
  store(state, self->serial_key, &self->serial, sizeof self->serial, self->atom_int, pod);
  // The text is stored with its terminating NUL, so "odd" takes 4 bytes.
  store(state, self->text_key, self->text, strlen(self->text) + 1, self->atom_string, pod);
  store(state, self->blob_key, self->blob, sizeof self->blob, self->atom_chunk, pod);
  store(state, self->urid_key, &self->urid_value, sizeof self->urid_value, self->atom_urid, pod);
  return LV2_STATE_SUCCESS;
}

static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve,
                                LV2_State_Handle state, uint32_t flags,
                                const LV2_Feature* const* features) {
  (void)flags;
  (void)features;
  Params* self = (Params*)handle;
  size_t size;
  uint32_t type, vflags;
  // Each property is checked and copied in turn, so a failure partway leaves the earlier values
  // already replaced; a bad serial returns ERR_NO_PROPERTY and every later failure returns
  // ERR_BAD_TYPE.
  const void* value = retrieve(state, self->serial_key, &size, &type, &vflags);
  if (value == NULL || size != sizeof(int) || type != self->atom_int) return LV2_STATE_ERR_NO_PROPERTY;
  memcpy(&self->serial, value, sizeof(int));
  value = retrieve(state, self->text_key, &size, &type, &vflags);
  if (value == NULL || size > sizeof self->text || type != self->atom_string) {
    return LV2_STATE_ERR_BAD_TYPE;
  }
  // Copies the text with the size it was saved with, which includes the NUL written by save.
  memcpy(self->text, value, size);
  value = retrieve(state, self->blob_key, &size, &type, &vflags);
  // The blob is checked by its size only, not by its type.
  if (value == NULL || size != sizeof self->blob) return LV2_STATE_ERR_BAD_TYPE;
  memcpy(self->blob, value, size);
  value = retrieve(state, self->urid_key, &size, &type, &vflags);
  if (value == NULL || size != sizeof(LV2_URID) || type != self->atom_urid) {
    return LV2_STATE_ERR_BAD_TYPE;
  }
  memcpy(&self->urid_value, value, sizeof(LV2_URID));
  return LV2_STATE_SUCCESS;
}

static const void* params_extension(const char* uri) {
  // The state interface is the only extension this plug-in offers.
  static const LV2_State_Interface state = {save, restore};
  if (strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return NULL;
}

static LV2_Handle instantiate_plain(const LV2_Descriptor* descriptor, double rate,
                                    const char* bundle, const LV2_Feature* const* features) {
  (void)descriptor;
  (void)rate;
  (void)bundle;
  (void)features;
  // Returns 16 zeroed bytes, so the handle is non-null and cleanup can free it.
  return calloc(1, 16);
}

static LV2_Handle instantiate_crash(const LV2_Descriptor* descriptor, double rate,
                                    const char* bundle, const LV2_Feature* const* features) {
  (void)descriptor;
  (void)rate;
  (void)bundle;
  (void)features;
  // Raises SIGSEGV, so the process that instantiates the plug-in receives the signal.
  raise(SIGSEGV);
  return NULL;
}

static void connect_plain(LV2_Handle handle, uint32_t port, void* data) {
  (void)handle;
  (void)port;
  (void)data;
}

static const void* no_extension(const char* uri) {
  (void)uri;
  return NULL;
}

// None of the four has activate or deactivate; synth and requires share the same plain callbacks.
static const LV2_Descriptor kDescriptors[] = {
    {"urn:orvane:test:params", instantiate_params, connect_params, NULL, run_params, NULL,
     cleanup, params_extension},
    {"urn:orvane:test:synth", instantiate_plain, connect_plain, NULL, run_params, NULL, cleanup,
     no_extension},
    {"urn:orvane:test:requires", instantiate_plain, connect_plain, NULL, run_params, NULL,
     cleanup, no_extension},
    {"urn:orvane:test:crash", instantiate_crash, connect_plain, NULL, run_params, NULL, cleanup,
     no_extension},
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  // Returns NULL past the last of the four descriptors.
  return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : NULL;
}
