#pragma once
// Atom sequences as the LV2 processor exchanges them with a plug-in: writing the input
// sequence of a block (MIDI events, a time:Position object), preparing an output
// buffer, and reading what a plug-in wrote without ever reading outside its buffer.
// Nothing here allocates; every function may run on an audio thread.

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "wire/plugin.h"

namespace orvane::lv2 {

/// The URIDs the processor's atoms use, mapped once on the main thread.
struct AtomUrids {
  LV2_URID atom_Sequence = 0, atom_Chunk = 0, atom_Object = 0, atom_Float = 0, atom_Double = 0,
           atom_Int = 0, atom_Long = 0, atom_Bool = 0, atom_URID = 0, midi_MidiEvent = 0,
           time_Position = 0, time_frame = 0, time_speed = 0, time_bar = 0, time_barBeat = 0,
           time_beatsPerBar = 0, time_beatUnit = 0, time_beatsPerMinute = 0, patch_Set = 0,
           patch_property = 0, patch_value = 0;

  /// Main thread. Maps every URI through the plug-in's map.
  [[nodiscard]] static AtomUrids map(const LV2_URID_Map& map);
};

/// Bytes one MIDI message of up to 3 bytes takes in a sequence.
inline constexpr std::size_t kMidiEventBytes = sizeof(LV2_Atom_Event) + 8;
/// Bytes the time:Position object of `write_position` takes in a sequence.
inline constexpr std::size_t kPositionEventBytes = sizeof(LV2_Atom_Event) +
                                                   sizeof(LV2_Atom_Object_Body) +
                                                   7 * (sizeof(LV2_Atom_Property_Body) + 8);

/// Bytes the patch:Set object of `append_patch_set` takes in a sequence.
inline constexpr std::size_t kPatchEventBytes = sizeof(LV2_Atom_Event) +
                                                sizeof(LV2_Atom_Object_Body) +
                                                2 * (sizeof(LV2_Atom_Property_Body) + 8);

/// The musical position as LV2 describes it, in beats of the time signature's beat
/// unit (an 8th in 6/8), where the block's `Transport` counts quarter notes.
struct TimePosition {
  std::int64_t frame = 0;  // the position in samples at the current tempo
  float speed = 0.0f;      // 1 playing, 0 stopped
  std::int64_t bar = 0;    // counted from 0
  float bar_beat = 0.0f;   // beats since the start of the bar
  float beats_per_bar = 4.0f;
  std::int32_t beat_unit = 4;
  float beats_per_minute = 120.0f;

  bool operator==(const TimePosition&) const = default;
};

/// The position of a block's first sample. A missing time signature counts as 4/4 and
/// a tempo that is not above 0 as 120.
[[nodiscard]] TimePosition time_position(const Transport& transport, double sample_rate);

/// Writes an atom sequence of frame-timed events into a caller's buffer, never past
/// its capacity.
class SequenceWriter {
 public:
  SequenceWriter() = default;
  /// `buffer` is 8-byte aligned and at least `sizeof(LV2_Atom_Sequence)` bytes.
  SequenceWriter(std::span<std::uint8_t> buffer, const AtomUrids& urids);

  /// Audio thread. Starts an empty sequence.
  void clear();
  /// Audio thread. Appends a MIDI message (1 to 3 bytes); false when it does not fit.
  bool append_midi(std::uint32_t frame, std::span<const std::uint8_t> message);
  /// Audio thread. Appends a time:Position object; false when it does not fit.
  bool append_position(std::uint32_t frame, const TimePosition& position);
  /// Audio thread. Appends a patch:Set of `property` to `value` as an atom of `type`
  /// (Float, Double, Int, Long or Bool; numbers are rounded for the integer types);
  /// false when it does not fit or the type is none of these.
  bool append_patch_set(std::uint32_t frame, LV2_URID property, LV2_URID type, float value);
  [[nodiscard]] const LV2_Atom_Sequence* sequence() const;

 private:
  [[nodiscard]] std::uint8_t* reserve(std::size_t bytes);

  std::span<std::uint8_t> buffer_;
  const AtomUrids* urids_ = nullptr;
};

/// Audio thread. Readies an output port's buffer for `run`: an empty chunk as large
/// as the buffer, which tells the plug-in how much it may write.
void prepare_output(std::span<std::uint8_t> buffer, const AtomUrids& urids);

/// One event read from a plug-in's sequence; `body` lies inside the buffer.
struct AtomEvent {
  std::int64_t frames = 0;
  LV2_URID type = 0;
  std::span<const std::uint8_t> body;
};

/// A patch:Set read from an output sequence: the property and its value as a number.
struct PatchSet {
  LV2_URID property = 0;
  float value = 0.0f;
};

/// Audio thread. The patch:Set an event carries, if it is one with a numeric value; its
/// properties are read only inside the event's body.
[[nodiscard]] std::optional<PatchSet> read_patch_set(const AtomEvent& event,
                                                     const AtomUrids& urids);

/// Audio thread. Calls `visit(event)` for each event of the sequence a plug-in wrote
/// into `buffer`, in order, and stops at the first one that would reach past the
/// buffer or past the sequence's own size. Anything but a sequence reads as empty.
template <class Visit>
void read_sequence(std::span<const std::uint8_t> buffer, const AtomUrids& urids, Visit&& visit);

// ---- implementation ------------------------------------------------------------

/// The events of a sequence: the bytes after its body header, bounded by both the
/// sequence's size and the buffer. Empty for anything but a sequence.
[[nodiscard]] std::span<const std::uint8_t> sequence_events(std::span<const std::uint8_t> buffer,
                                                            const AtomUrids& urids);

template <class Visit>
void read_sequence(std::span<const std::uint8_t> buffer, const AtomUrids& urids, Visit&& visit) {
  const std::span<const std::uint8_t> events = sequence_events(buffer, urids);
  std::size_t at = 0;
  while (events.size() - at >= sizeof(LV2_Atom_Event)) {
    LV2_Atom_Event header;
    std::memcpy(&header, events.data() + at, sizeof header);
    const std::size_t body_at = at + sizeof header;
    if (header.body.size > events.size() - body_at) return;
    visit(
        AtomEvent{header.time.frames, header.body.type, events.subspan(body_at, header.body.size)});
    // Events start at 8-byte boundaries; the padding of the last may be missing.
    const std::size_t padded = (static_cast<std::size_t>(header.body.size) + 7) & ~std::size_t{7};
    if (padded > events.size() - body_at) return;
    at = body_at + padded;
  }
}

}  // namespace orvane::lv2
