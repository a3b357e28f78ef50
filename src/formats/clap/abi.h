/*
 * Declares, with C linkage, the CLAP structures, tables and constants the host uses to talk to
 * plug-ins. A library's entry hands out a factory by id string; the factory lists descriptors and
 * creates plug-in objects, and each plug-in hands out further tables by extension id, as the host
 * does through its own clap_host. Events travel as a shared header followed by a body chosen by
 * type, and are read or written through list tables whose ctx the implementer owns. The
 * static_asserts at the end pin sizes and offsets for 64-bit targets, so a declaration that drifts
 * from the binary layout stops the build.
 */
#pragma once
// Our own declarations of the CLAP 1.x binary interface (x86_64 / aarch64, LP64),
// limited to what the host uses. Every table is a struct of plain function pointers
// whose first parameter is the object the table belongs to.

#include <cstddef>
#include <cstdint>

extern "C" {

using clap_id = std::uint32_t;
// All bits set marks "no id"; it is the largest 32-bit value, so no counted index reaches it.
inline constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;
// Capacity of the fixed name arrays in the param, audio-port and note-port info records; text
// written there must fit, terminator included.
inline constexpr std::size_t CLAP_NAME_SIZE = 256;
// Capacity of clap_param_info::module, which is why that record is 1320 bytes.
inline constexpr std::size_t CLAP_PATH_SIZE = 1024;

using clap_beattime = std::int64_t;
using clap_sectime = std::int64_t;
// Beat and second times are signed 64-bit counts of 1/2^31 units: 1.5 beats is stored as
// 3221225472. events.cpp converts with its own constant of the same value.
inline constexpr double CLAP_BEATTIME_FACTOR = 2147483648.0;
inline constexpr double CLAP_SECTIME_FACTOR = 2147483648.0;

// Three 32-bit fields, 12 bytes with no padding; it leads the entry, descriptor and host records.
struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};

// ---- entry and factory ---------------------------------------------------------

struct clap_plugin_entry {
  ::clap_version clap_version;
  // Receives the path of the plug-in file; the result tells whether the library is usable.
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  // Returns an untyped pointer whose real type depends on the id, e.g. CLAP_PLUGIN_FACTORY_ID
  // yields a clap_plugin_factory.
  const void* (*get_factory)(const char* factory_id);
};

inline constexpr const char* CLAP_PLUGIN_FACTORY_ID = "clap.plugin-factory";

// Every string may be null, which clap.cpp reads as empty text; features is an array of strings
// ended by a null pointer.
struct clap_plugin_descriptor {
  ::clap_version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;
};

// Declared ahead so the factory's create_plugin can name both types before their definitions.
struct clap_host;
struct clap_plugin;

// Callers read the count, then ask for descriptors at indices 0..count-1; create_plugin takes the
// host record and a descriptor id.
struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory,
                                                         std::uint32_t index);
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

// ---- events --------------------------------------------------------------------

inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

// size is the whole event in bytes, header included; time is the sample offset inside the block;
// space_id selects the namespace of type, the core one being 0.
struct clap_event_header {
  std::uint32_t size;
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

// Event types of the core space; events.cpp's output list keeps only note on/off, parameter value,
// gesture begin/end and MIDI, answering the rest as accepted without storing them.
enum : std::uint16_t {
  CLAP_EVENT_NOTE_ON = 0,
  CLAP_EVENT_NOTE_OFF = 1,
  CLAP_EVENT_NOTE_CHOKE = 2,
  CLAP_EVENT_NOTE_END = 3,
  CLAP_EVENT_NOTE_EXPRESSION = 4,
  CLAP_EVENT_PARAM_VALUE = 5,
  CLAP_EVENT_PARAM_MOD = 6,
  CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
  CLAP_EVENT_PARAM_GESTURE_END = 8,
  CLAP_EVENT_TRANSPORT = 9,
  CLAP_EVENT_MIDI = 10,
  CLAP_EVENT_MIDI_SYSEX = 11,
  CLAP_EVENT_MIDI2 = 12,
};

// A note event; the builders in events.cpp set note_id to -1 and velocity from the host's float.
struct clap_event_note {
  clap_event_header header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

// Expression ids; events.cpp maps its selector 0 to tuning, 1 to brightness and any other value to
// pressure.
enum : std::int32_t {
  CLAP_NOTE_EXPRESSION_VOLUME = 0,
  CLAP_NOTE_EXPRESSION_PAN = 1,
  CLAP_NOTE_EXPRESSION_TUNING = 2,
  CLAP_NOTE_EXPRESSION_VIBRATO = 3,
  CLAP_NOTE_EXPRESSION_EXPRESSION = 4,
  CLAP_NOTE_EXPRESSION_BRIGHTNESS = 5,
  CLAP_NOTE_EXPRESSION_PRESSURE = 6,
};

struct clap_event_note_expression {
  clap_event_header header;
  std::int32_t expression_id;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// The cookie sits at offset 24 after four bytes of padding, because the 32-bit param_id ends at 20
// and a pointer needs 8-byte alignment.
struct clap_event_param_value {
  clap_event_header header;
  clap_id param_id;
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// Header plus one 32-bit id: 20 bytes with no tail padding, since every member is at most 4-byte
// aligned.
struct clap_event_param_gesture {
  clap_event_header header;
  clap_id param_id;
};

// Bits for clap_event_transport::flags telling which of its fields carry meaning.
enum : std::uint32_t {
  CLAP_TRANSPORT_HAS_TEMPO = 1u << 0,
  CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1,
  CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2,
  CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3,
  CLAP_TRANSPORT_IS_PLAYING = 1u << 4,
  CLAP_TRANSPORT_IS_RECORDING = 1u << 5,
  CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6,
  CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7,
};

// Positions use the fixed-point beat and second types; bar_start is in beats and bar_number counts
// bars.
struct clap_event_transport {
  clap_event_header header;
  std::uint32_t flags;
  clap_beattime song_pos_beats;
  clap_sectime song_pos_seconds;
  double tempo;
  double tempo_inc;
  clap_beattime loop_start_beats;
  clap_beattime loop_end_beats;
  clap_sectime loop_start_seconds;
  clap_sectime loop_end_seconds;
  clap_beattime bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
};

// 16 header bytes, a 16-bit port and three data bytes make 21, padded to 24 by the header's 4-byte
// alignment.
struct clap_event_midi {
  clap_event_header header;
  std::uint16_t port_index;
  std::uint8_t data[3];
};

// ctx belongs to whoever builds the list; size and get receive the list itself and reach their
// data through it.
struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

// try_push answers false when the event was not accepted.
struct clap_output_events {
  void* ctx;
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// ---- processing ----------------------------------------------------------------

using clap_process_status = std::int32_t;
// Returned by clap_plugin::process for each block.
enum : clap_process_status {
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4,
};

// One port's channels, as arrays of sample pointers in 32-bit or 64-bit form; constant_mask has
// one bit per channel.
struct clap_audio_buffer {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  std::uint64_t constant_mask;
};

// Everything one process call sees: block length, optional transport, audio ports and the two
// event lists.
struct clap_process {
  std::int64_t steady_time;
  std::uint32_t frames_count;
  const clap_event_transport* transport;
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// ---- plug-in and host ----------------------------------------------------------

struct clap_plugin {
  // desc and plugin_data belong to the plug-in; every function receives this record back as its
  // first argument.
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames,
                   std::uint32_t max_frames);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

// Filled by the host and passed to create_plugin; host_data is the host's own pointer, reachable
// from each callback.
struct clap_host {
  ::clap_version clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  void (*request_callback)(const clap_host* host);
};

// ---- extension ids -------------------------------------------------------------

inline constexpr const char* CLAP_EXT_PARAMS = "clap.params";
// Ids passed to the get_extension functions; a supported id yields the matching table below, an
// unsupported one yields null.
inline constexpr const char* CLAP_EXT_STATE = "clap.state";
inline constexpr const char* CLAP_EXT_LATENCY = "clap.latency";
inline constexpr const char* CLAP_EXT_GUI = "clap.gui";
inline constexpr const char* CLAP_EXT_AUDIO_PORTS = "clap.audio-ports";
inline constexpr const char* CLAP_EXT_NOTE_PORTS = "clap.note-ports";
inline constexpr const char* CLAP_EXT_TIMER_SUPPORT = "clap.timer-support";
inline constexpr const char* CLAP_EXT_POSIX_FD_SUPPORT = "clap.posix-fd-support";
inline constexpr const char* CLAP_EXT_LOG = "clap.log";
inline constexpr const char* CLAP_EXT_THREAD_CHECK = "clap.thread-check";

// ---- plug-in side extensions ---------------------------------------------------

enum : std::uint32_t {
  // Bits of clap_param_info::flags.
  CLAP_PARAM_IS_STEPPED = 1u << 0,
  CLAP_PARAM_IS_PERIODIC = 1u << 1,
  CLAP_PARAM_IS_HIDDEN = 1u << 2,
  CLAP_PARAM_IS_READONLY = 1u << 3,
  CLAP_PARAM_IS_BYPASS = 1u << 4,
  CLAP_PARAM_IS_AUTOMATABLE = 1u << 5,
};

// name starts at 16, after id, flags and the 8-byte cookie; module at 16 + 256 = 272; min_value at
// 272 + 1024 = 1296.
struct clap_param_info {
  clap_id id;
  std::uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

// Values here are plain values in a parameter's own range, not normalized.
struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* info);
  bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* text,
                        double* out_value);
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in,
                const clap_output_events* out);
};

// read and write return a signed byte count, so a negative result can report failure.
struct clap_istream {
  void* ctx;
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

struct clap_ostream {
  void* ctx;
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

// save writes the plug-in's state into a host stream; load reads it back from one.
struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

struct clap_plugin_latency {
  std::uint32_t (*get)(const clap_plugin* plugin);
};

// Window system names for clap_window::api and the gui table's api arguments.
inline constexpr const char* CLAP_WINDOW_API_X11 = "x11";
inline constexpr const char* CLAP_WINDOW_API_WAYLAND = "wayland";

// api decides which union member holds the parent; the union is one 8-byte slot, so the record is
// 16 bytes.
struct clap_window {
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

// Three bools at offsets 0-2, one byte of padding, then two 32-bit fields: 12 bytes.
struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// Fifteen function pointers, 120 bytes.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

// Bits of clap_audio_port_info::flags.
enum : std::uint32_t {
  CLAP_AUDIO_PORT_IS_MAIN = 1u << 0,
  CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1,
  CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2,
  CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3,
};

// flags follows the name at 4 + 256 = 260; port_type, a pointer, is padded out to 272 and
// in_place_pair to 280, giving 288 bytes.
struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  clap_id in_place_pair;
};

struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input,
              clap_audio_port_info* info);
};

// Bits for supported_dialects and preferred_dialect of clap_note_port_info.
enum : std::uint32_t {
  CLAP_NOTE_DIALECT_CLAP = 1u << 0,
  CLAP_NOTE_DIALECT_MIDI = 1u << 1,
  CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2,
  CLAP_NOTE_DIALECT_MIDI2 = 1u << 3,
};

// Three 32-bit fields and a 256-byte name, 268 bytes with no padding.
struct clap_note_port_info {
  clap_id id;
  std::uint32_t supported_dialects;
  std::uint32_t preferred_dialect;
  char name[CLAP_NAME_SIZE];
};

struct clap_plugin_note_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input,
              clap_note_port_info* info);
};

// Called for each timer the plug-in registered through clap_host_timer_support, with the id that
// registration returned.
struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};

// Bits passed to on_fd and to the host's register_fd and modify_fd.
enum : std::uint32_t {
  CLAP_POSIX_FD_READ = 1u << 0,
  CLAP_POSIX_FD_WRITE = 1u << 1,
  CLAP_POSIX_FD_ERROR = 1u << 2,
};

struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin* plugin, int fd, std::uint32_t flags);
};

// ---- host side extensions ------------------------------------------------------

struct clap_host_gui {
  // Callbacks a plug-in makes about its own window.
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  void (*closed)(const clap_host* host, bool was_destroyed);
};

// Severity values for clap_host_log::log.
enum : std::int32_t {
  CLAP_LOG_DEBUG = 0,
  CLAP_LOG_INFO = 1,
  CLAP_LOG_WARNING = 2,
  CLAP_LOG_ERROR = 3,
  CLAP_LOG_FATAL = 4,
  CLAP_LOG_HOST_MISBEHAVING = 5,
  CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};

struct clap_host_log {
  void (*log)(const clap_host* host, std::int32_t severity, const char* message);
};

struct clap_host_state {
  void (*mark_dirty)(const clap_host* host);
};

// Callbacks a plug-in makes when its parameter set or values change.
struct clap_host_params {
  void (*rescan)(const clap_host* host, std::uint32_t flags);
  void (*clear)(const clap_host* host, clap_id param_id, std::uint32_t flags);
  void (*request_flush)(const clap_host* host);
};

struct clap_host_latency {
  void (*changed)(const clap_host* host);
};

struct clap_host_note_ports {
  std::uint32_t (*supported_dialects)(const clap_host* host);
  void (*rescan)(const clap_host* host, std::uint32_t flags);
};

struct clap_host_audio_ports {
  bool (*is_rescan_flag_supported)(const clap_host* host, std::uint32_t flag);
  void (*rescan)(const clap_host* host, std::uint32_t flags);
};

// Lets a plug-in ask which thread it is running on.
struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host* host);
  bool (*is_audio_thread)(const clap_host* host);
};

// register_timer writes the new timer's id through timer_id.
struct clap_host_timer_support {
  bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

// Descriptors registered here come back through clap_plugin_posix_fd_support::on_fd.
struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*modify_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*unregister_fd)(const clap_host* host, int fd);
};

}  // extern "C"

// The measured layout of the interface; a wrong declaration fails to compile.
static_assert(sizeof(clap_version) == 12);
// The 12-byte version is padded to 16 so init is pointer-aligned; three pointers then make 40
// bytes.
static_assert(sizeof(clap_plugin_entry) == 40 && offsetof(clap_plugin_entry, init) == 16);
static_assert(sizeof(clap_plugin_factory) == 24);
// 16 bytes of padded version, then nine pointers: features, the last, at 80 and 88 bytes in all.
static_assert(sizeof(clap_plugin_descriptor) == 88 &&
              offsetof(clap_plugin_descriptor, features) == 80);
// Twelve pointers of 8 bytes each; on_main_thread is the last at 88.
static_assert(sizeof(clap_plugin) == 96 && offsetof(clap_plugin, on_main_thread) == 88);
// 16 bytes of padded version plus nine pointers gives 88; request_callback is the last at 80.
static_assert(sizeof(clap_host) == 88 && offsetof(clap_host, request_callback) == 80);
// steady_time 8 bytes, frames_count 4 plus 4 padding, then transport at 16 and the port arrays at
// 24 and 32, the two counts at 40 and 44, and the event lists at 48 and 56.
static_assert(sizeof(clap_process) == 64 && offsetof(clap_process, in_events) == 48);
static_assert(sizeof(clap_audio_buffer) == 32 && offsetof(clap_audio_buffer, constant_mask) == 24);
static_assert(sizeof(clap_event_header) == 16);
// Header 16, note_id 20, port 22, channel 24, key 26, padding to 32 for the double velocity: 40.
static_assert(sizeof(clap_event_note) == 40 && offsetof(clap_event_note, velocity) == 32);
static_assert(sizeof(clap_event_note_expression) == 40 &&
              offsetof(clap_event_note_expression, value) == 32);
static_assert(sizeof(clap_event_param_value) == 56 &&
              offsetof(clap_event_param_value, value) == 48 &&
              offsetof(clap_event_param_value, key) == 40);
static_assert(sizeof(clap_event_param_gesture) == 20);
// flags at 16, padding to 24, ten 8-byte fields up to 104 less 8, bar_number at 96 and the two
// signature fields at 100 and 102.
static_assert(sizeof(clap_event_transport) == 104 &&
              offsetof(clap_event_transport, bar_number) == 96 &&
              offsetof(clap_event_transport, tsig_denom) == 102);
// data sits at 16 + 2 = 18, right after the port index.
static_assert(sizeof(clap_event_midi) == 24 && offsetof(clap_event_midi, data) == 18);
// Input list: ctx plus two pointers, 24 bytes; output list: ctx plus one, 16 bytes.
static_assert(sizeof(clap_input_events) == 24 && sizeof(clap_output_events) == 16);
static_assert(sizeof(clap_param_info) == 1320 && offsetof(clap_param_info, module) == 272 &&
              offsetof(clap_param_info, min_value) == 1296);
static_assert(sizeof(clap_plugin_params) == 48 && sizeof(clap_plugin_gui) == 120);
static_assert(sizeof(clap_window) == 16);
static_assert(sizeof(clap_gui_resize_hints) == 12);
static_assert(sizeof(clap_audio_port_info) == 288 && offsetof(clap_audio_port_info, flags) == 260 &&
              offsetof(clap_audio_port_info, port_type) == 272 &&
              offsetof(clap_audio_port_info, in_place_pair) == 280);
static_assert(sizeof(clap_note_port_info) == 268);
static_assert(sizeof(clap_host_gui) == 40 && sizeof(clap_host_params) == 24 &&
              sizeof(clap_host_posix_fd_support) == 24);
