/* Test plug-ins for LV2 processing, one binary for the whole bundle:
 *   #gain        stereo gain, out = in x "gain" exactly; an lv2:enabled port: 0 passes
 *                the input through unchanged
 *   #mono        one audio input and output, out = in x "gain"
 *   #sidechain   out = main + 2 x side chain + CV input, per side; a port left
 *                unconnected makes every output sample 1000
 *   #synth       instrument: each sounding note adds velocity / 127 x 0.25 to both
 *                outputs from its frame on
 *   #through     echoes every MIDI event of its input at the same frame to its MIDI
 *                output, after a Float atom no host should take for MIDI; a program
 *                change p is followed by a faulty note on of key byte p | 0x80
 *   #worker      each note on schedules work carrying its key; the worker responds with
 *                key + 1. "burst" schedules that many 1 KiB requests per run. Output
 *                samples 0..4: responses delivered, last response, end_run calls,
 *                schedule failures, requests scheduled
 *   #delay       delays its input by "delay" samples and reports that as its latency;
 *                activate clears the delay line
 *   #position    records time:Position objects: output sample 0 counts those of the
 *                last run, 1..8 are the last one's frame offset, frame, speed, bar,
 *                bar beat, beats per bar, beat unit and tempo
 */
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lv2/atom/atom.h"
#include "lv2/atom/forge.h"
#include "lv2/atom/util.h"
#include "lv2/core/lv2.h"
#include "lv2/core/lv2_util.h"
#include "lv2/midi/midi.h"
#include "lv2/time/time.h"
#include "lv2/urid/urid.h"
#include "lv2/worker/worker.h"

// Each plug-in's URI is this prefix followed by its kind name, both in URIS and in DESCRIPTOR.
#define PREFIX "http://orvane.test/lv2/processing#"
// Sets the size of the ports array; connect_port ignores higher port indices.
#define MAX_PORTS 16
// Sets the length of each channel's ring buffer; run clamps the delay to MAX_DELAY - 1 = 63
// samples.
#define MAX_DELAY 64
// Sets the size of one burst request; work tells a burst from a key request because its size is
// not sizeof(uint32_t).
#define BURST_SIZE 1024

// URIS, PORT_COUNTS and DESCRIPTORS are indexed by Kind, so all three must keep this order; KINDS
// is the number of kinds.
enum Kind { GAIN, MONO, SIDECHAIN, SYNTH, THROUGH, WORKER, DELAY, POSITION, KINDS };

static const char* const URIS[KINDS] = {PREFIX "gain",    PREFIX "mono",   PREFIX "sidechain",
                                        PREFIX "synth",   PREFIX "through", PREFIX "worker",
                                        PREFIX "delay",   PREFIX "position"};
// Gives the number of ports run checks for a connection before it processes, per kind and in Kind
// order.
static const uint32_t PORT_COUNTS[KINDS] = {6, 3, 9, 3, 4, 4, 6, 3};

// Every URID is mapped once in instantiate, so run never has to call the map.
typedef struct {
  LV2_URID atom_Float, atom_Int, atom_Long, atom_Double, atom_Object, atom_Blank,
      atom_Sequence, midi_Event, time_Position, time_frame, time_speed, time_bar, time_barBeat,
      time_beatsPerBar, time_beatUnit, time_beatsPerMinute;
} Urids;

// Allocated with calloc, so the level, the note slots, the worker counters and the position fields
// all start at 0.
typedef struct {
  enum Kind kind;
  void* ports[MAX_PORTS];
  Urids urids;
  LV2_Atom_Forge forge;
  LV2_Worker_Schedule* schedule;
  float level;  // synth: sum of sounding notes
  // Holds each key's contribution to level, indexed by MIDI key 0..127; a note off sets its slot
  // to 0.
  float notes[128];
  // Holds one ring of MAX_DELAY samples per channel.
  float delay_line[2][MAX_DELAY];
  // Is the slot in the ring where the next run writes its first sample; it always stays in
  // 0..MAX_DELAY-1.
  uint32_t delay_at;
  // worker
  float responses, last_response, end_runs, failures, scheduled;
  // position
  float position_count, position_fields[8];
} Plugin;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* path,
                              const LV2_Feature* const* features) {
  (void)rate;
  (void)path;
  // Allocates a zeroed instance, so a URI that matches no entry of URIS leaves kind at 0, which is
  // GAIN.
  Plugin* self = (Plugin*)calloc(1, sizeof(Plugin));
  if (self == NULL) return NULL;
  for (int k = 0; k < KINDS; ++k) {
    if (strcmp(descriptor->URI, URIS[k]) == 0) self->kind = (enum Kind)k;
  }
  LV2_URID_Map* map = NULL;
  // The URID map is required for every kind, but the worker schedule only for WORKER; the call
  // returns the URI of the first missing required feature, or NULL when none is missing.
  const char* missing = lv2_features_query(features, LV2_URID__map, &map, true,
                                           LV2_WORKER__schedule, &self->schedule,
                                           self->kind == WORKER, NULL);
  if (missing != NULL) {
    free(self);
    return NULL;
  }
  Urids* u = &self->urids;
  u->atom_Float = map->map(map->handle, LV2_ATOM__Float);
  u->atom_Int = map->map(map->handle, LV2_ATOM__Int);
  u->atom_Long = map->map(map->handle, LV2_ATOM__Long);
  u->atom_Double = map->map(map->handle, LV2_ATOM__Double);
  u->atom_Object = map->map(map->handle, LV2_ATOM__Object);
  u->atom_Blank = map->map(map->handle, LV2_ATOM__Blank);
  u->atom_Sequence = map->map(map->handle, LV2_ATOM__Sequence);
  u->midi_Event = map->map(map->handle, LV2_MIDI__MidiEvent);
  u->time_Position = map->map(map->handle, LV2_TIME__Position);
  u->time_frame = map->map(map->handle, LV2_TIME__frame);
  u->time_speed = map->map(map->handle, LV2_TIME__speed);
  u->time_bar = map->map(map->handle, LV2_TIME__bar);
  u->time_barBeat = map->map(map->handle, LV2_TIME__barBeat);
  u->time_beatsPerBar = map->map(map->handle, LV2_TIME__beatsPerBar);
  u->time_beatUnit = map->map(map->handle, LV2_TIME__beatUnit);
  u->time_beatsPerMinute = map->map(map->handle, LV2_TIME__beatsPerMinute);
  // The forge is used only by through, to write its output sequence.
  lv2_atom_forge_init(&self->forge, map);
  return self;
}

static void connect_port(LV2_Handle handle, uint32_t port, void* data) {
  Plugin* self = (Plugin*)handle;
  if (port < MAX_PORTS) self->ports[port] = data;
}

// Resets the ring and its write slot, so a delay line that is activated again outputs zeros until
// new input reaches it.
static void activate(LV2_Handle handle) {
  Plugin* self = (Plugin*)handle;
  memset(self->delay_line, 0, sizeof self->delay_line);
  memset(self->notes, 0, sizeof self->notes);
  self->delay_at = 0;
}

// Takes the raw buffer of a port; the caller must pass a connected audio or CV port.
static float* audio(Plugin* self, uint32_t port) { return (float*)self->ports[port]; }
// Reads the single float of a control port at call time.
static float control(Plugin* self, uint32_t port) { return *(const float*)self->ports[port]; }

static void fill(float* out, uint32_t n, float value) {
  for (uint32_t i = 0; i < n; ++i) out[i] = value;
}

// Turns a numeric atom into a double; it returns -1 for a property that is absent and -2 for one
// that is not numeric, so a test can tell the two apart.
static double number(const Urids* u, const LV2_Atom* atom) {
  if (atom == NULL) return -1.0;
  if (atom->type == u->atom_Float) return ((const LV2_Atom_Float*)atom)->body;
  if (atom->type == u->atom_Int) return ((const LV2_Atom_Int*)atom)->body;
  if (atom->type == u->atom_Long) return (double)((const LV2_Atom_Long*)atom)->body;
  if (atom->type == u->atom_Double) return ((const LV2_Atom_Double*)atom)->body;
  return -2.0;
}

// Writes the output in pieces: the samples before each MIDI event get the level from before that
// event, and then the level is updated.
static void run_synth(Plugin* self, uint32_t n) {
  const LV2_Atom_Sequence* in = (const LV2_Atom_Sequence*)self->ports[0];
  float* out_l = audio(self, 1);
  float* out_r = audio(self, 2);
  uint32_t at = 0;
  // For example, with n = 64 and one note on of velocity 127 at frame 10 from silence, frames 0..9
  // hold 0 and frames 10..63 hold 0.25.
  LV2_ATOM_SEQUENCE_FOREACH(in, ev) {
    if (ev->body.type != self->urids.midi_Event || ev->body.size < 3) continue;
    const uint8_t* msg = (const uint8_t*)(ev + 1);
    // An event time at or beyond the block is clamped to n, so the fills below stay inside the
    // buffers.
    const uint32_t frame = ev->time.frames < n ? (uint32_t)ev->time.frames : n;
    fill(out_l + at, frame - at, self->level);
    fill(out_r + at, frame - at, self->level);
    at = frame;
    // Masking the key to 7 bits keeps the index inside notes.
    const uint8_t key = msg[1] & 0x7F;
    // A note on with velocity 0 falls to the branch below and counts as a note off.
    if ((msg[0] & 0xF0) == 0x90 && msg[2] != 0) {
      self->notes[key] = (float)msg[2] / 127.0f * 0.25f;
    } else if ((msg[0] & 0xF0) == 0x80 || (msg[0] & 0xF0) == 0x90) {
      self->notes[key] = 0.0f;
    }
    // The level is summed again from all 128 slots, so several notes add together.
    self->level = 0.0f;
    for (int k = 0; k < 128; ++k) self->level += self->notes[k];
  }
  fill(out_l + at, n - at, self->level);
  fill(out_r + at, n - at, self->level);
}

static void run_through(Plugin* self) {
  const LV2_Atom_Sequence* in = (const LV2_Atom_Sequence*)self->ports[0];
  LV2_Atom_Sequence* out = (LV2_Atom_Sequence*)self->ports[1];
  // The host puts the capacity of the output buffer into the atom size of the output sequence
  // before run, and the forge must not write past it.
  const uint32_t capacity = out->atom.size;
  lv2_atom_forge_set_buffer(&self->forge, (uint8_t*)out, capacity);
  LV2_Atom_Forge_Frame frame;
  // Passing 0 as the unit makes the event times frames.
  lv2_atom_forge_sequence_head(&self->forge, &frame, 0);
  lv2_atom_forge_frame_time(&self->forge, 0);
  // The Float atom always comes first, at frame 0, before any echoed MIDI.
  lv2_atom_forge_float(&self->forge, 1.5f);
  LV2_ATOM_SEQUENCE_FOREACH(in, ev) {
    if (ev->body.type != self->urids.midi_Event) continue;
    lv2_atom_forge_frame_time(&self->forge, ev->time.frames);
    // Writes the atom header and then copies the MIDI body unchanged.
    lv2_atom_forge_atom(&self->forge, ev->body.size, ev->body.type);
    lv2_atom_forge_write(&self->forge, ev + 1, ev->body.size);
    const uint8_t* msg = (const uint8_t*)(ev + 1);
    // A program change has status 0xC0 in its high nibble, and its second byte is the program
    // number.
    if (ev->body.size >= 2 && (msg[0] & 0xF0) == 0xC0) {
      // Builds a note on for the same channel with key p | 0x80 and velocity 100; for example,
      // program 5 on channel 0 gives bytes 0x90 0x85 0x64.
      const uint8_t faulty[3] = {(uint8_t)(0x90 | (msg[0] & 0x0F)), (uint8_t)(msg[1] | 0x80), 100};
      lv2_atom_forge_frame_time(&self->forge, ev->time.frames);
      lv2_atom_forge_atom(&self->forge, sizeof faulty, self->urids.midi_Event);
      lv2_atom_forge_write(&self->forge, faulty, sizeof faulty);
    }
  }
  // Closes the sequence and sets its final size.
  lv2_atom_forge_pop(&self->forge, &frame);
}

static void run_worker(Plugin* self, uint32_t n) {
  const LV2_Atom_Sequence* in = (const LV2_Atom_Sequence*)self->ports[0];
  LV2_ATOM_SEQUENCE_FOREACH(in, ev) {
    if (ev->body.type != self->urids.midi_Event || ev->body.size < 3) continue;
    const uint8_t* msg = (const uint8_t*)(ev + 1);
    // Only a note on with nonzero velocity schedules work.
    if ((msg[0] & 0xF0) != 0x90 || msg[2] == 0) continue;
    const uint32_t key = msg[1];
    // The payload is the 4-byte key, and its size is what work uses to recognise it.
    if (self->schedule->schedule_work(self->schedule->handle, sizeof key, &key) ==
        LV2_WORKER_SUCCESS) {
      self->scheduled += 1.0f;
    } else {
      self->failures += 1.0f;
    }
  }
  // The burst buffer is static and zeroed; only its size matters to work.
  static const uint8_t burst[BURST_SIZE];
  // The burst count is the value of control port 3, truncated to an integer.
  const uint32_t count = (uint32_t)control(self, 3);
  for (uint32_t i = 0; i < count; ++i) {
    if (self->schedule->schedule_work(self->schedule->handle, BURST_SIZE, burst) ==
        LV2_WORKER_SUCCESS) {
      self->scheduled += 1.0f;
    } else {
      self->failures += 1.0f;
    }
  }
  // Takes a snapshot of the counters before the outputs are written, so the values of both
  // channels agree.
  const float values[5] = {self->responses, self->last_response, self->end_runs, self->failures,
                           self->scheduled};
  for (uint32_t c = 1; c <= 2; ++c) {
    float* out = audio(self, c);
    fill(out, n, 0.0f);
    // A block shorter than 5 samples shows only the first n values.
    for (uint32_t i = 0; i < 5 && i < n; ++i) out[i] = values[i];
  }
}

static void run_position(Plugin* self, uint32_t n) {
  const LV2_Atom_Sequence* in = (const LV2_Atom_Sequence*)self->ports[0];
  const Urids* u = &self->urids;
  // The count is reset on every run, but the fields keep the values of the last position seen in
  // any run.
  self->position_count = 0.0f;
  LV2_ATOM_SEQUENCE_FOREACH(in, ev) {
    // Takes both the Object and the Blank atom types as objects.
    if (ev->body.type != u->atom_Object && ev->body.type != u->atom_Blank) continue;
    const LV2_Atom_Object* object = (const LV2_Atom_Object*)&ev->body;
    if (object->body.otype != u->time_Position) continue;
    const LV2_Atom *frame = NULL, *speed = NULL, *bar = NULL, *bar_beat = NULL, *per_bar = NULL,
                   *unit = NULL, *bpm = NULL;
    // Fills each pointer whose property is present and leaves the others NULL; the list of keys
    // ends with 0.
    lv2_atom_object_get(object, u->time_frame, &frame, u->time_speed, &speed, u->time_bar, &bar,
                        u->time_barBeat, &bar_beat, u->time_beatsPerBar, &per_bar,
                        u->time_beatUnit, &unit, u->time_beatsPerMinute, &bpm, 0);
    self->position_count += 1.0f;
    self->position_fields[0] = (float)ev->time.frames;
    self->position_fields[1] = (float)number(u, frame);
    self->position_fields[2] = (float)number(u, speed);
    self->position_fields[3] = (float)number(u, bar);
    self->position_fields[4] = (float)number(u, bar_beat);
    self->position_fields[5] = (float)number(u, per_bar);
    self->position_fields[6] = (float)number(u, unit);
    self->position_fields[7] = (float)number(u, bpm);
  }
  for (uint32_t c = 1; c <= 2; ++c) {
    float* out = audio(self, c);
    fill(out, n, 0.0f);
    if (n > 0) out[0] = self->position_count;
    // The check i + 1 < n keeps the eight fields inside a short block.
    for (uint32_t i = 0; i < 8 && i + 1 < n; ++i) out[i + 1] = self->position_fields[i];
  }
}

static void run(LV2_Handle handle, uint32_t n) {
  Plugin* self = (Plugin*)handle;
  for (uint32_t p = 0; p < PORT_COUNTS[self->kind]; ++p) {
    // If any port of this kind is unconnected, the kind's processing is skipped for the whole run.
    if (self->ports[p] == NULL) {
      // Every output this plug-in has is audio at port 2 or beyond, except through's.
      for (uint32_t q = 0; q < PORT_COUNTS[self->kind]; ++q) {
        // Only sidechain writes its marker value 1000, and only to its main outputs 5 and 6, if
        // they are connected.
        if (self->kind == SIDECHAIN && (q == 5 || q == 6) && self->ports[q] != NULL)
          fill(audio(self, q), n, 1000.0f);
      }
      return;
    }
  }
  switch (self->kind) {
    case GAIN: {
      // An lv2:enabled value of 0.5 or below means disabled, and the input passes through with
      // gain 1.
      const bool enabled = control(self, 5) > 0.5f;
      const float gain = enabled ? control(self, 4) : 1.0f;
      for (uint32_t c = 0; c < 2; ++c) {
        const float* in = audio(self, c);
        float* out = audio(self, c + 2);
        for (uint32_t i = 0; i < n; ++i) out[i] = in[i] * gain;
      }
      break;
    }
    case MONO: {
      const float gain = control(self, 2);
      const float* in = audio(self, 0);
      float* out = audio(self, 1);
      for (uint32_t i = 0; i < n; ++i) out[i] = in[i] * gain;
      break;
    }
    case SIDECHAIN: {
      const float* cv = audio(self, 4);
      for (uint32_t c = 0; c < 2; ++c) {
        const float* in = audio(self, c);
        const float* side = audio(self, c + 2);
        float* out = audio(self, c + 5);
        // For example, with in 0.1, side 0.2 and cv 0.3, out is 0.1 + 0.4 + 0.3 = 0.8.
        for (uint32_t i = 0; i < n; ++i) out[i] = in[i] + 2.0f * side[i] + cv[i];
      }
      // Ports 7 and 8 are always filled with the constant 0.5.
      fill(audio(self, 7), n, 0.5f);
      fill(audio(self, 8), n, 0.5f);
      break;
    }
    case SYNTH:
      run_synth(self, n);
      break;
    case THROUGH:
      run_through(self);
      break;
    case WORKER:
      run_worker(self, n);
      break;
    case DELAY: {
      uint32_t delay = (uint32_t)control(self, 4);
      // A delay of 0 reads back the sample just written, so out equals in; a ring of 64 slots
      // holds at most 63 samples of history.
      if (delay > MAX_DELAY - 1) delay = MAX_DELAY - 1;
      *(float*)self->ports[5] = (float)delay;
      for (uint32_t c = 0; c < 2; ++c) {
        const float* in = audio(self, c);
        float* out = audio(self, c + 2);
        float* line = self->delay_line[c];
        for (uint32_t i = 0; i < n; ++i) {
          // For example, with delay_at 60 and i 5, the write slot is 1, and a delay of 3 reads
          // slot (1 + 64 - 3) % 64 = 62.
          const uint32_t at = (self->delay_at + i) % MAX_DELAY;
          line[at] = in[i];
          out[i] = line[(at + MAX_DELAY - delay) % MAX_DELAY];
        }
      }
      // Advances by n for the next run; both channels use the same starting slot in this run.
      self->delay_at = (self->delay_at + n) % MAX_DELAY;
      break;
    }
    case POSITION:
      run_position(self, n);
      break;
    case KINDS:
      break;
  }
}

static LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond,
                              LV2_Worker_Respond_Handle respond_handle, uint32_t size,
                              const void* data) {
  (void)handle;
  // Any payload whose size is not that of a key counts as a burst; it is accepted and sends no
  // response.
  if (size != sizeof(uint32_t)) {
    // A burst request. The worker takes its time, so a burst always outruns it however
    // idle the machine is and the refusals the test counts do not depend on scheduling.
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
    return LV2_WORKER_SUCCESS;
  }
  uint32_t answer;
  memcpy(&answer, data, sizeof answer);
  answer += 1;
  // Answers with key + 1, which the host passes to work_response.
  return respond(respond_handle, sizeof answer, &answer);
}

static LV2_Worker_Status work_response(LV2_Handle handle, uint32_t size, const void* body) {
  Plugin* self = (Plugin*)handle;
  // A response of another size is refused and leaves the counters unchanged.
  if (size != sizeof(uint32_t)) return LV2_WORKER_ERR_UNKNOWN;
  uint32_t answer;
  memcpy(&answer, body, sizeof answer);
  self->responses += 1.0f;
  self->last_response = (float)answer;
  return LV2_WORKER_SUCCESS;
}

static LV2_Worker_Status end_run(LV2_Handle handle) {
  ((Plugin*)handle)->end_runs += 1.0f;
  return LV2_WORKER_SUCCESS;
}

// Every kind offers the worker interface, but only WORKER requires the schedule feature.
static const void* extension_data(const char* uri) {
  static const LV2_Worker_Interface worker = {work, work_response, end_run};
  if (strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  return NULL;
}

static void cleanup(LV2_Handle handle) { free(handle); }

// All kinds share the same callbacks and have no deactivate; run dispatches on the kind that
// instantiate set.
#define DESCRIPTOR(kind)                                                                        \
  {                                                                                             \
    PREFIX kind, instantiate, connect_port, activate, run, NULL, cleanup, extension_data \
  }
static const LV2_Descriptor DESCRIPTORS[KINDS] = {
    DESCRIPTOR("gain"),    DESCRIPTOR("mono"),   DESCRIPTOR("sidechain"), DESCRIPTOR("synth"),
    DESCRIPTOR("through"), DESCRIPTOR("worker"), DESCRIPTOR("delay"),     DESCRIPTOR("position")};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  // An index of KINDS or above ends the list with NULL.
  return index < KINDS ? &DESCRIPTORS[index] : NULL;
}
