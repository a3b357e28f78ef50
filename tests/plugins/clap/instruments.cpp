// Test plug-ins that process audio and events:
//   org.orvane.test.gain           stereo gain; parameter 1 "Gain" 0..4, parameter 2
//                                  "Latency" 0..64 stepped: a change while processing
//                                  requests a restart, and the new latency applies
//                                  from the next activation
//   org.orvane.test.mono-gain      the same with a one-channel main output (left input)
//   org.orvane.test.start-fails    the gain, whose first start_processing fails and
//                                  asks for a restart
//   org.orvane.test.delay          the gain whose reported latency is a real delay of
//                                  its output by that many samples
//   org.orvane.test.not-finite     the gain times infinity: infinite where its input
//                                  sounds, NaN where it is silent
//   org.orvane.test.synth          a sine voice per CLAP note, no audio input
//   org.orvane.test.recorder       passes audio through and writes a text log of what
//   org.orvane.test.recorder-midi  each block brought; echoes its input events back.
//                                  The first takes CLAP notes, the second only MIDI.
//                                  A MIDI program change selects a program, kept in
//                                  the state beside the parameters and reported only
//                                  as a dirty state (from the main thread), like a
//                                  choice made in an editor.
// The recorder keeps the newest block's log for `orvane_test_recorder_log` and, when
// ORVANE_TEST_RECORDER_LOG names a file, also writes it there after every block.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <string_view>

#include "formats/clap/abi.h"

// Gives the entry point and the test hooks C linkage and default visibility, so a host can look
// them up by their plain names in the shared library.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The order must match kDescriptors, because factory_create turns a descriptor's index straight
// into a Kind; a new kind goes in the same place in both lists.
enum class Kind { Gain, MonoGain, Synth, Recorder, RecorderMidi, StartFails, Delay, NotFinite };

// One parameter as params_get_info reports it; its position in its table is also its slot in
// Instance::values.
struct ParamDef {
  clap_id id;
  const char* name;
  std::uint32_t flags;
  double min, max, def;
};

constexpr std::uint32_t kAutomatable = CLAP_PARAM_IS_AUTOMATABLE;
// Gain reads values[0] while processing, and activate reads values[1] as the latency, so these two
// entries keep this order.
const ParamDef kGainParams[] = {
    {1, "Gain", kAutomatable, 0.0, 4.0, 1.0},
    {2, "Latency", kAutomatable | CLAP_PARAM_IS_STEPPED, 0.0, 64.0, 0.0}};
// The recorder's two parameters, whose current values state_save writes in this order.
const ParamDef kRecorderParams[] = {
    {5, "Level", kAutomatable, -10.0, 10.0, 0.0},
    {6, "Steps", kAutomatable | CLAP_PARAM_IS_STEPPED, 0.0, 10.0, 0.0}};

// Synth polyphony: a note-on that arrives while all 16 voices sound is dropped.
constexpr int kVoices = 16;
constexpr std::uint32_t kMaxDelay = 64;  // the Latency parameter's maximum
// log() never grows log_length past kLogSize - 1, so the terminating zero always fits.
constexpr std::size_t kLogSize = 64 * 1024;

// phase and step are in radians, and step is added once per rendered frame.
struct Voice {
  bool on = false;
  std::int16_t channel = 0, key = 0;
  double velocity = 0.0, phase = 0.0, step = 0.0;
};

// One per created plug-in: plugin.plugin_data points back here, and self() recovers it in every
// callback; the atomic fields are the ones both the audio thread and the main thread touch.
struct Instance {
  clap_plugin plugin;
  const clap_host* host;
  Kind kind;
  double sample_rate = 48000.0;
  // Slots follow the kind's ParamDef table; the synth has no parameters and never reads them.
  std::atomic<double> values[2];
  // Copied from the Latency value only in activate, so a change made while processing is reported
  // only after the next activation.
  std::atomic<std::uint32_t> latency{0};  // reported while active
  std::atomic<int> activations{0};
  std::atomic<int> starts{0};
  std::atomic<std::uint8_t> program{0};      // the recorder's
  std::atomic<bool> program_changed{false};  // since the main thread last looked
  Voice voices[kVoices];
  // One ring buffer each for the first two channels; delay_at is the write position they share.
  float delay_line[2][kMaxDelay] = {};
  std::uint32_t delay_at = 0;
  // Rewritten from the start on every recorder block, so it holds only the newest block.
  char log[kLogSize];
  std::size_t log_length = 0;
};

Instance* self(const clap_plugin* p) {
  return static_cast<Instance*>(p->plugin_data);
}

bool is_recorder(const Instance* in) {
  return in->kind == Kind::Recorder || in->kind == Kind::RecorderMidi;
}
// The five kinds that run process_gain and offer the gain parameters and latency.
bool is_gain(const Instance* in) {
  return in->kind == Kind::Gain || in->kind == Kind::MonoGain || in->kind == Kind::StartFails ||
         in->kind == Kind::Delay || in->kind == Kind::NotFinite;
}

// Returns the kind's table and its length; the synth gets a count of zero and nullptr, so every
// caller's loop runs zero times.
const ParamDef* params_of(const Instance* in, std::uint32_t* count) {
  if (is_gain(in)) {
    *count = 2;
    return kGainParams;
  }
  if (is_recorder(in)) {
    *count = 2;
    return kRecorderParams;
  }
  *count = 0;
  return nullptr;
}

// Maps a parameter id to its slot in values, or -1 for an id this kind does not have.
int param_index(const Instance* in, clap_id id) {
  std::uint32_t count;
  const ParamDef* defs = params_of(in, &count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (defs[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// ---- params ----

std::uint32_t params_count(const clap_plugin* p) {
  std::uint32_t count;
  (void)params_of(self(p), &count);
  return count;
}
// index is a position in the table, not a parameter id; the name is cut to fit the fixed buffer,
// and module stays empty.
bool params_get_info(const clap_plugin* p, std::uint32_t index, clap_param_info* info) {
  std::uint32_t count;
  const ParamDef* defs = params_of(self(p), &count);
  if (index >= count) return false;
  const ParamDef& d = defs[index];
  info->id = d.id;
  info->flags = d.flags;
  info->cookie = nullptr;
  std::snprintf(info->name, sizeof info->name, "%s", d.name);
  info->module[0] = '\0';
  info->min_value = d.min;
  info->max_value = d.max;
  info->default_value = d.def;
  return true;
}
// Reads the atomic, so the main thread sees a value that the audio thread stored while processing.
bool params_get_value(const clap_plugin* p, clap_id id, double* out) {
  const int index = param_index(self(p), id);
  if (index < 0) return false;
  *out = self(p)->values[index].load();
  return true;
}
// No text conversion is offered in either direction.
bool params_value_to_text(const clap_plugin*, clap_id, double, char*, std::uint32_t) {
  return false;
}
bool params_text_to_value(const clap_plugin*, clap_id, const char*, double*) {
  return false;
}
// Applies parameter events; true when the gain's latency changed.
bool apply(Instance* in, const clap_event_header* h) {
  // Only core parameter-value events change anything; notes, MIDI and everything else pass through
  // with false.
  if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) return false;
  const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
  const int index = param_index(in, e->param_id);
  if (index < 0) return false;
  // exchange hands back the previous value in the same step, so a change is seen even from the
  // audio thread: Latency 0 then 8 reports true, a second 8 reports false.
  const double old = in->values[index].exchange(e->value);
  // Only the gain kinds' parameter 2 (Latency) counts, since the recorder has no latency.
  return is_gain(in) && e->param_id == 2 && old != e->value;
}
void params_flush(const clap_plugin* p, const clap_input_events* events,
                  const clap_output_events*) {
  // The latency-changed result is dropped: a flush asks for no restart, and activate picks up the
  // new latency whenever the next activation happens.
  for (std::uint32_t i = 0; i < events->size(events); ++i)
    (void)apply(self(p), events->get(events, i));
}
const clap_plugin_params kParamsExt = {params_count,         params_get_info,      params_get_value,
                                       params_value_to_text, params_text_to_value, params_flush};

// ---- the recorder's state: "RCDR", its two values as doubles, its program ----

constexpr std::size_t kProgramAt = 4 + 2 * 8;
// 4 tag bytes, two 8-byte doubles and one program byte: kProgramAt is 20, so the state is 21
// bytes.
constexpr std::size_t kRecorderStateSize = kProgramAt + 1;

// The doubles are copied in the machine's own byte order; a write shorter than 21 bytes makes the
// save fail.
bool state_save(const clap_plugin* p, const clap_ostream* stream) {
  const Instance* in = self(p);
  unsigned char bytes[kRecorderStateSize];
  std::memcpy(bytes, "RCDR", 4);
  for (int i = 0; i < 2; ++i) {
    const double v = in->values[i].load();
    std::memcpy(bytes + 4 + 8 * i, &v, 8);
  }
  bytes[kProgramAt] = in->program.load();
  return stream->write(stream, bytes, sizeof bytes) == static_cast<std::int64_t>(sizeof bytes);
}
bool state_load(const clap_plugin* p, const clap_istream* stream) {
  // One byte more than a valid state, so a longer stream fills 22 bytes and is refused by the
  // length check.
  unsigned char bytes[kRecorderStateSize + 1];
  std::size_t at = 0;
  // read may return fewer bytes than asked, so this loops until the buffer is full, the stream
  // ends (0) or it fails (negative).
  while (at < sizeof bytes) {
    const std::int64_t n = stream->read(stream, bytes + at, sizeof bytes - at);
    if (n < 0) return false;
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Only exactly 21 bytes that start with the tag are accepted, and nothing is changed before this
  // check passes.
  if (at != kRecorderStateSize || std::memcmp(bytes, "RCDR", 4) != 0) return false;
  Instance* in = self(p);
  for (int i = 0; i < 2; ++i) {
    double v;
    std::memcpy(&v, bytes + 4 + 8 * i, 8);
    in->values[i].store(v);
  }
  in->program.store(bytes[kProgramAt]);
  return true;
}
const clap_plugin_state kStateExt = {state_save, state_load};

std::uint32_t latency_get(const clap_plugin* p) {
  return self(p)->latency.load();
}
const clap_plugin_latency kLatencyExt = {latency_get};

// ---- ports ----

std::uint32_t audio_ports_count(const clap_plugin* p, bool is_input) {
  // The synth has no audio input; every other kind has one input port and one output port.
  return is_input && self(p)->kind == Kind::Synth ? 0 : 1;
}
bool audio_ports_get(const clap_plugin* p, std::uint32_t index, bool is_input,
                     clap_audio_port_info* info) {
  if (index >= audio_ports_count(p, is_input)) return false;
  // Only MonoGain's output is one channel; every input is stereo.
  const bool mono = !is_input && self(p)->kind == Kind::MonoGain;
  info->id = 0;
  std::snprintf(info->name, sizeof info->name, "%s", is_input ? "in" : "out");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = mono ? 1 : 2;
  info->port_type = mono ? "mono" : "stereo";
  // No in-place pairing is offered, so input and output buffers are used as two separate buffers.
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}
const clap_plugin_audio_ports kAudioPortsExt = {audio_ports_count, audio_ports_get};

// One note input and no note output for every kind that shows this extension.
std::uint32_t note_ports_count(const clap_plugin*, bool is_input) {
  return is_input ? 1 : 0;
}
bool note_ports_get(const clap_plugin* p, std::uint32_t index, bool is_input,
                    clap_note_port_info* info) {
  if (!is_input || index != 0) return false;
  info->id = 0;
  // The MIDI recorder accepts only MIDI; the synth and the CLAP recorder accept both dialects.
  info->supported_dialects = self(p)->kind == Kind::RecorderMidi
                                 ? std::uint32_t{CLAP_NOTE_DIALECT_MIDI}
                                 : CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  // CLAP notes are preferred wherever they are accepted, so only the MIDI recorder prefers MIDI.
  info->preferred_dialect = info->supported_dialects & CLAP_NOTE_DIALECT_CLAP
                                ? std::uint32_t{CLAP_NOTE_DIALECT_CLAP}
                                : std::uint32_t{CLAP_NOTE_DIALECT_MIDI};
  std::snprintf(info->name, sizeof info->name, "notes");
  return true;
}
const clap_plugin_note_ports kNotePortsExt = {note_ports_count, note_ports_get};

// Each kind shows only what it implements: audio ports for all, parameters for gains and
// recorders, latency for gains, note ports for the synth and recorders, state for recorders.
const void* get_extension(const clap_plugin* p, const char* id) {
  const std::string_view name(id);
  const Instance* in = self(p);
  if (name == CLAP_EXT_AUDIO_PORTS) return &kAudioPortsExt;
  if (name == CLAP_EXT_PARAMS && (is_gain(in) || is_recorder(in))) return &kParamsExt;
  if (name == CLAP_EXT_LATENCY && is_gain(in)) return &kLatencyExt;
  if (name == CLAP_EXT_NOTE_PORTS && !is_gain(in)) return &kNotePortsExt;
  if (name == CLAP_EXT_STATE && is_recorder(in)) return &kStateExt;
  return nullptr;
}

// ---- the recorder's log ----

void log(Instance* in, const char* format, ...) {
  // Appends formatted text to the log: vsnprintf returns the length it wanted, not what fit, so
  // the length is clamped, for example 65530 + 10 becomes 65535; once full, only the terminator is
  // rewritten.
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(in->log + in->log_length, kLogSize - in->log_length, format, args);
  va_end(args);
  if (n > 0) in->log_length = std::min(kLogSize - 1, in->log_length + static_cast<std::size_t>(n));
}

void log_event(Instance* in, const clap_event_header* h) {
  if (h->space_id != CLAP_CORE_EVENT_SPACE_ID) {
    log(in, "space %u type %u\n", h->space_id, h->type);
    return;
  }
  switch (h->type) {
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF: {
      const auto* e = reinterpret_cast<const clap_event_note*>(h);
      log(in, "%s/%u t=%u id=%d port=%d ch=%d key=%d vel=%.17g\n",
          h->type == CLAP_EVENT_NOTE_ON ? "note_on" : "note_off", h->size, h->time, e->note_id,
          e->port_index, e->channel, e->key, e->velocity);
      break;
    }
    case CLAP_EVENT_MIDI: {
      const auto* e = reinterpret_cast<const clap_event_midi*>(h);
      log(in, "midi/%u t=%u port=%u %02x %02x %02x\n", h->size, h->time, e->port_index, e->data[0],
          e->data[1], e->data[2]);
      break;
    }
    case CLAP_EVENT_NOTE_EXPRESSION: {
      const auto* e = reinterpret_cast<const clap_event_note_expression*>(h);
      log(in, "expression/%u t=%u expr=%d id=%d port=%d ch=%d key=%d value=%.17g\n", h->size,
          h->time, e->expression_id, e->note_id, e->port_index, e->channel, e->key, e->value);
      break;
    }
    case CLAP_EVENT_PARAM_VALUE: {
      const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
      log(in, "param/%u t=%u id=%u id=%d port=%d ch=%d key=%d value=%.17g\n", h->size, h->time,
          e->param_id, e->note_id, e->port_index, e->channel, e->key, e->value);
      break;
    }
    default:
      log(in, "type %u size %u t=%u\n", h->type, h->size, h->time);
  }
}

// A block without transport is logged explicitly, so the log tells it apart from a transport that
// is all zeros.
void log_transport(Instance* in, const clap_event_transport* t) {
  if (t == nullptr) {
    log(in, "transport none\n");
    return;
  }
  log(in,
      "transport/%u t=%u type=%u flags=%u beats=%lld seconds=%lld tempo=%.17g inc=%.17g "
      "loop=%lld..%lld seconds=%lld..%lld bar=%d@%lld sig=%u/%u\n",
      t->header.size, t->header.time, t->header.type, t->flags,
      static_cast<long long>(t->song_pos_beats), static_cast<long long>(t->song_pos_seconds),
      t->tempo, t->tempo_inc, static_cast<long long>(t->loop_start_beats),
      static_cast<long long>(t->loop_end_beats), static_cast<long long>(t->loop_start_seconds),
      static_cast<long long>(t->loop_end_seconds), t->bar_number,
      static_cast<long long>(t->bar_start), t->tsig_num, t->tsig_denom);
}

// Rewrites the whole file, truncating it, after every block, so it holds only the newest block;
// with the variable unset, or when open fails, nothing is written.
void publish_log(const Instance* in) {
  const char* path = std::getenv("ORVANE_TEST_RECORDER_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::write(fd, in->log, in->log_length);
  ::close(fd);
}

// ---- processing ----

clap_process_status process_gain(Instance* in, const clap_process* process) {
  // Every parameter event is applied before any audio, so a gain change takes effect from the
  // first frame of its block rather than at its own event time.
  const clap_input_events* events = process->in_events;
  bool restart = false;
  for (std::uint32_t i = 0; i < events->size(events); ++i)
    restart |= apply(in, events->get(events, i));
  // At most one restart request per block, however many latency changes it brought.
  if (restart) in->host->request_restart(in->host);
  const auto gain = static_cast<float>(in->values[0].load());
  const clap_audio_buffer& input = process->audio_inputs[0];
  clap_audio_buffer& output = process->audio_outputs[0];
  // Only the Delay kind really delays, and by at most 64 frames, the length of the ring.
  const std::uint32_t delay =
      in->kind == Kind::Delay ? std::min(in->latency.load(), kMaxDelay) : 0;
  for (std::uint32_t c = 0; c < output.channel_count; ++c) {
    // A one-channel output reads the left input; an input with fewer channels than the output
    // repeats its last channel.
    const float* from = input.data32[std::min(c, input.channel_count - 1)];
    float* to = output.data32[c];
    for (std::uint32_t i = 0; i < process->frames_count; ++i) {
      const float sample = from[i] * gain;
      if (delay == 0) {
        to[i] = sample;
        continue;
      }
      // Read the sample written `delay` frames ago before this one takes its place.
      float* line = in->delay_line[std::min(c, 1u)];
      // The ring position of frame i in this block: with delay_at 60 and i 5, at is 1.
      const std::uint32_t at = (in->delay_at + i) % kMaxDelay;
      // With delay 64 this reads line[at] itself, the sample written 64 frames ago, just before
      // line[at] is overwritten.
      to[i] = line[(at + kMaxDelay - delay) % kMaxDelay];
      line[at] = sample;
    }
  }
  // Advanced once per block after all channels, so every channel used the same positions.
  in->delay_at = (in->delay_at + process->frames_count) % kMaxDelay;
  return CLAP_PROCESS_CONTINUE;
}

// Runs the ordinary gain first, then multiplies by infinity: a nonzero sample becomes plus or
// minus infinity, and a zero sample becomes NaN.
clap_process_status process_not_finite(Instance* in, const clap_process* process) {
  const clap_process_status status = process_gain(in, process);
  clap_audio_buffer& output = process->audio_outputs[0];
  for (std::uint32_t c = 0; c < output.channel_count; ++c) {
    for (std::uint32_t i = 0; i < process->frames_count; ++i) {
      output.data32[c][i] *= std::numeric_limits<float>::infinity();
    }
  }
  return status;
}

// Adds every sounding voice into frames [from, to) of both channels at 0.25 times velocity; a
// range with from not below to renders nothing.
void render_voices(Instance* in, float* const* out, std::uint32_t from, std::uint32_t to) {
  for (Voice& v : in->voices) {
    if (!v.on) continue;
    for (std::uint32_t i = from; i < to; ++i) {
      const auto sample = static_cast<float>(0.25 * v.velocity * std::sin(v.phase));
      out[0][i] += sample;
      out[1][i] += sample;
      v.phase += v.step;
    }
  }
}

// Clears both output channels, then renders in pieces up to each note event's time, so a note at
// t=100 in a 256-frame block sounds from frame 100: first [0,100), then [100,256).
clap_process_status process_synth(Instance* in, const clap_process* process) {
  float* const* out = process->audio_outputs[0].data32;
  const std::uint32_t frames = process->frames_count;
  for (std::uint32_t c = 0; c < 2; ++c) std::memset(out[c], 0, frames * sizeof(float));
  const clap_input_events* events = process->in_events;
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < events->size(events); ++i) {
    const clap_event_header* h = events->get(events, i);
    if (h->space_id != CLAP_CORE_EVENT_SPACE_ID ||
        (h->type != CLAP_EVENT_NOTE_ON && h->type != CLAP_EVENT_NOTE_OFF)) {
      continue;
    }
    // Event times past the block are clamped to its end, and at never moves back, so no frame is
    // rendered twice.
    const std::uint32_t time = std::min(h->time, frames);
    render_voices(in, out, at, time);
    at = std::max(at, time);
    const auto* e = reinterpret_cast<const clap_event_note*>(h);
    for (Voice& v : in->voices) {
      if (h->type == CLAP_EVENT_NOTE_OFF) {
        // A note-off stops every sounding voice with that channel and key, whatever its note id.
        if (v.on && v.channel == e->channel && v.key == e->key) v.on = false;
      } else if (!v.on) {
        // Equal temperament with key 69 at 440 Hz: key 60 gives about 261.63 Hz, and key 81 gives
        // 880 Hz.
        const double hz = 440.0 * std::pow(2.0, (e->key - 69) / 12.0);
        // A quarter period in, so the first sample of a note is its peak.
        v = Voice{true,        e->channel,           e->key,
                  e->velocity, std::numbers::pi / 2, 2 * std::numbers::pi * hz / in->sample_rate};
        break;
      }
    }
  }
  render_voices(in, out, at, frames);
  return CLAP_PROCESS_CONTINUE;
}

// Logs the block header, the transport and each event, then applies and echoes each event, copies
// the audio, and finally publishes the log.
clap_process_status process_recorder(Instance* in, const clap_process* process) {
  in->log_length = 0;
  in->log[0] = '\0';
  log(in, "block frames=%u steady=%lld inputs=%u outputs=%u\n", process->frames_count,
      static_cast<long long>(process->steady_time), process->audio_inputs_count,
      process->audio_outputs_count);
  log_transport(in, process->transport);
  const clap_input_events* events = process->in_events;
  const clap_output_events* out = process->out_events;
  for (std::uint32_t i = 0; i < events->size(events); ++i) {
    const clap_event_header* h = events->get(events, i);
    log_event(in, h);
    (void)apply(in, h);
    if (h->space_id == CLAP_CORE_EVENT_SPACE_ID && h->type == CLAP_EVENT_MIDI) {
      const auto* e = reinterpret_cast<const clap_event_midi*>(h);
      // A program change on any MIDI channel: data[1] is the program, and the main thread is asked
      // to run on_main_thread, which marks the state dirty.
      if ((e->data[0] & 0xF0) == 0xC0) {
        in->program.store(e->data[1]);
        in->program_changed.store(true);
        in->host->request_callback(in->host);
      }
    }
    // Every input event is echoed unchanged, parameter and program changes included; a push that
    // fails is ignored.
    out->try_push(out, h);
  }
  const clap_audio_buffer& input = process->audio_inputs[0];
  clap_audio_buffer& output = process->audio_outputs[0];
  // Copies only as many channels as both sides have; any extra output channels are left as the
  // host gave them.
  for (std::uint32_t c = 0; c < output.channel_count && c < input.channel_count; ++c) {
    std::memcpy(output.data32[c], input.data32[c], process->frames_count * sizeof(float));
  }
  publish_log(in);
  return CLAP_PROCESS_CONTINUE;
}

// The default branch covers both recorders.
clap_process_status process(const clap_plugin* p, const clap_process* process) {
  Instance* in = self(p);
  switch (in->kind) {
    case Kind::Gain:
    case Kind::MonoGain:
    case Kind::StartFails:
    case Kind::Delay:
      return process_gain(in, process);
    case Kind::NotFinite:
      return process_not_finite(in, process);
    case Kind::Synth:
      return process_synth(in, process);
    default:
      return process_recorder(in, process);
  }
}

// ---- plug-in ----

bool plugin_init(const clap_plugin*) {
  return true;
}
// The newest created instance, read by the exported test hooks.
std::atomic<Instance*> g_last{nullptr};

void plugin_destroy(const clap_plugin* p) {
  Instance* in = self(p);
  Instance* expected = in;
  // Cleared only if this instance is still the newest, so destroying an older one leaves a newer
  // one in place.
  g_last.compare_exchange_strong(expected, nullptr);
  delete in;
}
bool activate(const clap_plugin* p, double sample_rate, std::uint32_t, std::uint32_t) {
  Instance* in = self(p);
  in->sample_rate = sample_rate;
  // The Latency value becomes the reported latency here: a stored 12.0 reports 12 until the next
  // activation.
  if (is_gain(in)) in->latency = static_cast<std::uint32_t>(in->values[1].load());
  ++in->activations;
  return true;
}
void deactivate(const clap_plugin*) {}
bool start_processing(const clap_plugin* p) {
  Instance* in = self(p);
  ++in->starts;
  // StartFails counts the start, then fails only during its first activation and asks for a
  // restart; after the host reactivates, starts succeed.
  if (in->kind == Kind::StartFails && in->activations == 1) {
    in->host->request_restart(in->host);
    return false;
  }
  return true;
}
void stop_processing(const clap_plugin*) {}
// Silences all voices and clears the delay ring; the ring position stays where it was.
void reset(const clap_plugin* p) {
  for (Voice& v : self(p)->voices) v.on = false;
  std::memset(self(p)->delay_line, 0, sizeof self(p)->delay_line);
}
void on_main_thread(const clap_plugin* p) {
  Instance* in = self(p);
  // exchange clears the flag, so any number of program changes since the last call mark the state
  // dirty only once.
  if (!in->program_changed.exchange(false)) return;
  const auto* state =
      static_cast<const clap_host_state*>(in->host->get_extension(in->host, CLAP_EXT_STATE));
  // A host without the state extension is never told.
  if (state != nullptr) state->mark_dirty(in->host);
}

const char* const kEffect[] = {"audio-effect", "stereo", nullptr};
const char* const kInstrument[] = {"instrument", "synthesizer", nullptr};
const char* const kAnalyzer[] = {"analyzer", nullptr};
// Fills a descriptor with a CLAP version of 1.2.2, a fixed vendor and version, and empty url,
// support, description and related fields.
#define DESCRIPTOR(id, name, features) \
  { {1, 2, 2}, id, name, "Orvane Tests", "", "", "", "1.0", "", features }
// Its order must match Kind, because factory_create uses the index as the kind.
const clap_plugin_descriptor kDescriptors[] = {
    DESCRIPTOR("org.orvane.test.gain", "Gain", kEffect),
    DESCRIPTOR("org.orvane.test.mono-gain", "Mono Gain", kEffect),
    DESCRIPTOR("org.orvane.test.synth", "Synth", kInstrument),
    DESCRIPTOR("org.orvane.test.recorder", "Recorder", kAnalyzer),
    DESCRIPTOR("org.orvane.test.recorder-midi", "MIDI Recorder", kAnalyzer),
    DESCRIPTOR("org.orvane.test.start-fails", "Failing Start", kEffect),
    DESCRIPTOR("org.orvane.test.delay", "Delay", kEffect),
    DESCRIPTOR("org.orvane.test.not-finite", "Not Finite", kEffect),
};
constexpr std::uint32_t kDescriptorCount = sizeof kDescriptors / sizeof kDescriptors[0];

std::uint32_t factory_count(const clap_plugin_factory*) {
  return kDescriptorCount;
}
const clap_plugin_descriptor* factory_descriptor(const clap_plugin_factory*, std::uint32_t i) {
  // An index past the end gets nullptr.
  return i < kDescriptorCount ? &kDescriptors[i] : nullptr;
}
const clap_plugin* factory_create(const clap_plugin_factory*, const clap_host* host,
                                  const char* id) {
  // A null host or id creates nothing.
  if (host == nullptr || id == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < kDescriptorCount; ++i) {
    if (std::string_view(id) != kDescriptors[i].id) continue;
    auto* in = new Instance();
    in->plugin = clap_plugin{&kDescriptors[i],
                             in,
                             plugin_init,
                             plugin_destroy,
                             activate,
                             deactivate,
                             start_processing,
                             stop_processing,
                             reset,
                             process,
                             get_extension,
                             on_main_thread};
    in->host = host;
    in->kind = static_cast<Kind>(i);
    std::uint32_t count;
    const ParamDef* defs = params_of(in, &count);
    // Each parameter starts at its default; the synth has none.
    for (std::uint32_t k = 0; k < count; ++k) in->values[k].store(defs[k].def);
    // Makes the new instance the one the test hooks report.
    g_last = in;
    return &in->plugin;
  }
  return nullptr;
}
const clap_plugin_factory kFactory = {factory_count, factory_descriptor, factory_create};

bool entry_init(const char*) {
  return true;
}
void entry_deinit() {}
const void* entry_get_factory(const char* id) {
  // Only the plug-in factory is offered; any other id or a null id gets nullptr.
  return id && std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
}

}  // namespace

// Declares CLAP version 1.2.2; init and deinit do nothing.
EXPORT const clap_plugin_entry clap_entry = {
    {1, 2, 2}, entry_init, entry_deinit, entry_get_factory};

/// The newest recorder block's log (in-process tests; read between blocks).
EXPORT const char* orvane_test_recorder_log() {
  // An empty string when no instance exists; otherwise the newest block's text, which stays
  // unchanged until that instance's next block.
  Instance* in = g_last.load();
  return in == nullptr ? "" : in->log;
}

/// How often the newest instance was activated and asked to start processing.
EXPORT int orvane_test_activations() {
  // -1 when no instance exists, otherwise the newest instance's counter.
  Instance* in = g_last.load();
  return in == nullptr ? -1 : in->activations.load();
}
// Counts every call to start_processing, including ones that fail.
EXPORT int orvane_test_starts() {
  Instance* in = g_last.load();
  return in == nullptr ? -1 : in->starts.load();
}
