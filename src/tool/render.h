#pragma once
// Offline rendering: a plug-in run block by block over a whole signal, with notes
// delivered at their exact frames and the plug-in's latency optionally removed.
// `render` streams to an audio file; `plot` collects the output.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "orvane/session.h"
#include "tool/midi_file.h"
#include "tool/plugin.h"

namespace orvane::tool {

/// The longest a note or a MIDI file may play (one day), so every event has a frame
/// that a block position can reach without overflow.
inline constexpr double kLongestPlay = 24 * 3600.0;

/// A note from the command line: key:start:duration[:velocity], seconds, velocity 0..1.
struct Note {
  std::uint8_t key = 60;
  double start = 0.0;
  double duration = 0.0;
  double velocity = 0.8;
};

/// Reads "key:start:duration[:velocity]"; a Failure for anything else, or for a note
/// that ends more than kLongestPlay seconds in.
[[nodiscard]] Note parse_note(const std::string& text);

/// One event at an absolute frame; its record's time is set per block.
struct TimedEvent {
  std::int64_t frame = 0;
  app::EventRecord record{};
};

/// The note-on and note-off events of `notes` at `rate`.
[[nodiscard]] std::vector<TimedEvent> note_events(std::span<const Note> notes, double rate);

/// The events of a MIDI file at `rate`: notes as note events, any other channel
/// message as MIDI.
[[nodiscard]] std::vector<TimedEvent> midi_events(std::span<const MidiFileEvent> events,
                                                  double rate);

/// The events of the --note texts and the MIDI file (empty path: none) at `rate`,
/// sorted. A Failure for a bad note or file, or a file longer than a day unless
/// `length` (seconds, 0 for none) cuts it.
[[nodiscard]] std::vector<TimedEvent> command_line_events(const std::vector<Note>& notes,
                                                          const std::string& midi_path, double rate,
                                                          double length);

/// Sorts events by frame, keeping the order of events at the same frame.
void sort_events(std::vector<TimedEvent>& events);

/// The frame of the last event (0 for none).
[[nodiscard]] std::int64_t last_event_frame(std::span<const TimedEvent> events);

/// One offline run of a prepared plug-in.
struct BlockRun {
  std::int64_t frames = 0;   // output frames wanted
  std::int64_t latency = 0;  // output frames dropped first (the plug-in's delay)
  std::uint32_t block = 512;
  std::uint32_t max_events = 512;      // per block, as prepared
  std::span<const TimedEvent> events;  // sorted by frame
  /// Fills the input of the block starting at input frame `position`; the spans
  /// arrive zeroed. Empty: silence.
  std::function<void(std::int64_t position, std::span<float> left, std::span<float> right)> input;
  /// Receives the kept output frames, in order.
  std::function<void(std::span<const float> left, std::span<const float> right)> output;
  std::string label;  // the progress bar's
};

/// Processes blocks until `frames` output frames were delivered. A block with more
/// events than fit is cut short before the first that does not, so no event is lost
/// or moved (only more than `max_events` at one frame spill into the next frame).
void run_blocks(app::Instance& plugin, const BlockRun& run);

/// The longest latency the tool removes, in seconds. Removing it means rendering that
/// much more first; a plug-in that reports hours (or 2^32 - 1 samples) would keep the
/// tool busy for nothing.
inline constexpr double kMaxCompensatedSeconds = 60.0;

/// `latency` if it may be removed at `rate`, else a Failure that ends with `keep_it`,
/// the way to render without removing it.
[[nodiscard]] std::int64_t compensable_latency(std::uint32_t latency, double rate,
                                               const std::string& keep_it);

struct RenderOptions {
  PluginChoice plugin;
  std::string input;
  std::string output;
  std::vector<std::string> sets;
  std::string state;
  std::vector<std::string> notes;
  std::string midi;  // a Standard MIDI File to play
  unsigned block = 512;
  double rate = 0;
  double length = 0;
  bool compensate = false;
};

/// `orvane-bridge render`: 0 on success; a Failure otherwise.
int run_render(const std::string& helper, const RenderOptions& options);

}  // namespace orvane::tool
