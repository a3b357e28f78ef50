/*
 * Builds and reads the LV2 atom data the processor exchanges with a plug-in. AtomUrids::map
 * resolves every URI once, so the audio-thread writers and readers compare plain integers.
 * time_position turns the host's quarter-note transport into a TimePosition, which
 * SequenceWriter::append_position then serializes. SequenceWriter keeps all of its state in the
 * sequence header inside the caller's buffer: each append goes through reserve, which grows the
 * header's size and hands back zeroed space, so clear must run before the buffer is refilled. The
 * reading side bounds every access by both the declared atom sizes and the buffer, and copies
 * headers out with memcpy.
 */
#include "formats/lv2/atoms.h"

#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>

#include "wire/text.h"

namespace orvane::lv2 {

// Runs on the main thread; the audio-thread code later compares event types against these copies
// instead of calling the map.
AtomUrids AtomUrids::map(const LV2_URID_Map& map) {
  const auto m = [&](const char* uri) { return map.map(map.handle, uri); };
  AtomUrids u;
  u.atom_Sequence = m(LV2_ATOM__Sequence);
  u.atom_Chunk = m(LV2_ATOM__Chunk);
  u.atom_Object = m(LV2_ATOM__Object);
  u.atom_Float = m(LV2_ATOM__Float);
  u.atom_Double = m(LV2_ATOM__Double);
  u.atom_Int = m(LV2_ATOM__Int);
  u.atom_Long = m(LV2_ATOM__Long);
  u.atom_Bool = m(LV2_ATOM__Bool);
  u.atom_URID = m(LV2_ATOM__URID);
  u.midi_MidiEvent = m(LV2_MIDI__MidiEvent);
  u.time_Position = m(LV2_TIME__Position);
  u.time_frame = m(LV2_TIME__frame);
  u.time_speed = m(LV2_TIME__speed);
  u.time_bar = m(LV2_TIME__bar);
  u.time_barBeat = m(LV2_TIME__barBeat);
  u.time_beatsPerBar = m(LV2_TIME__beatsPerBar);
  u.time_beatUnit = m(LV2_TIME__beatUnit);
  u.time_beatsPerMinute = m(LV2_TIME__beatsPerMinute);
  u.patch_Set = m(LV2_PATCH__Set);
  u.patch_property = m(LV2_PATCH__property);
  u.patch_value = m(LV2_PATCH__value);
  return u;
}

TimePosition time_position(const Transport& transport, double sample_rate) {
  const bool has_signature = transport.numerator != 0 && transport.denominator != 0;
  const double per_bar = has_signature ? transport.numerator : 4.0;
  const double unit = has_signature ? transport.denominator : 4.0;
  const double tempo =
      std::isfinite(transport.tempo) && transport.tempo > 0.0 ? transport.tempo : 120.0;
  const double quarters = std::isfinite(transport.position) ? transport.position : 0.0;
  // Quarters become beats of the signature's unit. At 6/8, 10 quarters give 10 x 8 / 4 = 20
  // eighths, so bar = floor(20 / 6) = 3 and bar_beat = 20 - 18 = 2.
  const double beats = quarters * unit / 4.0;
  // The small bias keeps a bar line computed as 7.999999 from landing in the bar before.
  const double bar = std::floor(beats / per_bar + 1e-9);
  TimePosition p;
  // The frame counts samples as if the whole position had been played at the current tempo: 10
  // quarters at 120 BPM and 48000 Hz give 10 x 60 / 120 x 48000 = 240000.
  p.frame = round_nearest(quarters * 60.0 / tempo * sample_rate);
  p.speed = transport.playing ? 1.0f : 0.0f;
  p.bar = static_cast<std::int64_t>(bar);
  // The max removes the tiny negative remainder the bias in bar can leave just below a bar line.
  p.bar_beat = static_cast<float>(std::max(0.0, beats - bar * per_bar));
  p.beats_per_bar = static_cast<float>(per_bar);
  p.beat_unit = static_cast<std::int32_t>(unit);
  // The tempo counts quarters per minute, so it is rescaled to the beat unit: 120 at 6/8 becomes
  // 240.
  p.beats_per_minute = static_cast<float>(tempo * unit / 4.0);
  return p;
}

// ---- writing -------------------------------------------------------------------

SequenceWriter::SequenceWriter(std::span<std::uint8_t> buffer, const AtomUrids& urids)
    : buffer_(buffer), urids_(&urids) {
  // Only the span is kept, so the buffer must outlive the writer; these checks hold in debug
  // builds only.
  assert(buffer.size() >= sizeof(LV2_Atom_Sequence) && "a sequence needs its header");
  assert(reinterpret_cast<std::uintptr_t>(buffer.data()) % 8 == 0 && "atoms are 8-byte aligned");
  clear();
}

void SequenceWriter::clear() {
  // Setting the size back to the bare body header is what empties the sequence; the old event
  // bytes stay behind it and are zeroed again when reserve hands them out.
  auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buffer_.data());
  seq->atom.type = urids_->atom_Sequence;
  seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
  seq->body.unit = 0;  // frames
  seq->body.pad = 0;
}

const LV2_Atom_Sequence* SequenceWriter::sequence() const {
  return reinterpret_cast<const LV2_Atom_Sequence*>(buffer_.data());
}

std::uint8_t* SequenceWriter::reserve(std::size_t bytes) {
  auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buffer_.data());
  // used covers the outer atom header plus the body so far. The size only ever grows through the
  // check below, so used never exceeds the buffer and the subtraction cannot wrap.
  const std::size_t used = sizeof(LV2_Atom) + seq->atom.size;
  if (bytes > buffer_.size() - used) return nullptr;
  seq->atom.size += static_cast<std::uint32_t>(bytes);
  std::uint8_t* at = buffer_.data() + used;
  // The appenders rely on this zeroing for every padding byte and every field they do not write.
  std::memset(at, 0, bytes);
  return at;
}

bool SequenceWriter::append_midi(std::uint32_t frame, std::span<const std::uint8_t> message) {
  if (message.empty() || message.size() > 3) return false;
  // The event always takes its header plus 8 bytes, so a 1 to 3 byte message keeps the next event
  // on an 8-byte boundary.
  std::uint8_t* at = reserve(kMidiEventBytes);
  if (at == nullptr) return false;
  auto* event = reinterpret_cast<LV2_Atom_Event*>(at);
  event->time.frames = frame;
  event->body.type = urids_->midi_MidiEvent;
  // The body size is the message length without padding; readers skip the padding themselves.
  event->body.size = static_cast<std::uint32_t>(message.size());
  std::memcpy(at + sizeof(LV2_Atom_Event), message.data(), message.size());
  return true;
}

namespace {

// One property of an object, its value padded to 8 bytes.
template <class T>
std::uint8_t* put_property(std::uint8_t* at, LV2_URID key, LV2_URID type, T value) {
  static_assert(sizeof(T) <= 8, "a property value fits its padded slot");
  auto* property = reinterpret_cast<LV2_Atom_Property_Body*>(at);
  property->key = key;
  property->context = 0;
  property->value.size = sizeof(T);
  property->value.type = type;
  std::memcpy(at + sizeof(LV2_Atom_Property_Body), &value, sizeof(T));
  // The slot is always 8 bytes, whatever sizeof(T) is: a 4-byte float leaves 4 zero bytes from
  // reserve, and the next property stays aligned.
  return at + sizeof(LV2_Atom_Property_Body) + 8;
}

}  // namespace

bool SequenceWriter::append_position(std::uint32_t frame, const TimePosition& p) {
  std::uint8_t* at = reserve(kPositionEventBytes);
  if (at == nullptr) return false;
  const AtomUrids& u = *urids_;
  auto* event = reinterpret_cast<LV2_Atom_Event*>(at);
  event->time.frames = frame;
  event->body.type = u.atom_Object;
  // The body size leaves out the event's time and type header. Seven properties of header plus 8
  // bytes fill it exactly, which the assert below checks.
  event->body.size = static_cast<std::uint32_t>(kPositionEventBytes - sizeof(LV2_Atom_Event));
  auto* object = reinterpret_cast<LV2_Atom_Object_Body*>(at + sizeof(LV2_Atom_Event));
  object->id = 0;
  object->otype = u.time_Position;
  std::uint8_t* next = at + sizeof(LV2_Atom_Event) + sizeof(LV2_Atom_Object_Body);
  next = put_property(next, u.time_frame, u.atom_Long, p.frame);
  next = put_property(next, u.time_speed, u.atom_Float, p.speed);
  next = put_property(next, u.time_bar, u.atom_Long, p.bar);
  next = put_property(next, u.time_barBeat, u.atom_Float, p.bar_beat);
  next = put_property(next, u.time_beatsPerBar, u.atom_Float, p.beats_per_bar);
  next = put_property(next, u.time_beatUnit, u.atom_Int, p.beat_unit);
  next = put_property(next, u.time_beatsPerMinute, u.atom_Float, p.beats_per_minute);
  assert(next == at + kPositionEventBytes && "the object fills what was reserved");
  return true;
}

bool SequenceWriter::append_patch_set(std::uint32_t frame, LV2_URID property, LV2_URID type,
                                      float value) {
  const AtomUrids& u = *urids_;
  // The type is checked before anything is reserved, so a refused type leaves the sequence
  // unchanged.
  if (type != u.atom_Float && type != u.atom_Double && type != u.atom_Int && type != u.atom_Long &&
      type != u.atom_Bool) {
    return false;
  }
  std::uint8_t* at = reserve(kPatchEventBytes);
  if (at == nullptr) return false;
  auto* event = reinterpret_cast<LV2_Atom_Event*>(at);
  event->time.frames = frame;
  event->body.type = u.atom_Object;
  event->body.size = static_cast<std::uint32_t>(kPatchEventBytes - sizeof(LV2_Atom_Event));
  auto* object = reinterpret_cast<LV2_Atom_Object_Body*>(at + sizeof(LV2_Atom_Event));
  object->id = 0;
  object->otype = u.patch_Set;
  std::uint8_t* next = at + sizeof(LV2_Atom_Event) + sizeof(LV2_Atom_Object_Body);
  next = put_property(next, u.patch_property, u.atom_URID, property);
  // For the integer types, NaN and infinities become 0 before rounding.
  const auto whole = [&] { return round_nearest(std::isfinite(value) ? value : 0.0f); };
  if (type == u.atom_Float) {
    next = put_property(next, u.patch_value, type, value);
  } else if (type == u.atom_Double) {
    next = put_property(next, u.patch_value, type, static_cast<double>(value));
  } else if (type == u.atom_Long) {
    next = put_property(next, u.patch_value, type, static_cast<std::int64_t>(whole()));
  } else {
    // Int and Bool both end up here. The rounded value is clamped into 32 bits, so 3e9 is written
    // as 2147483647.
    const auto clamped = std::clamp<std::int64_t>(whole(), INT32_MIN, INT32_MAX);
    next = put_property(next, u.patch_value, type, static_cast<std::int32_t>(clamped));
  }
  assert(next == at + kPatchEventBytes && "the object fills what was reserved");
  return true;
}

void prepare_output(std::span<std::uint8_t> buffer, const AtomUrids& urids) {
  // A buffer too small for an atom header is left untouched.
  if (buffer.size() < sizeof(LV2_Atom)) return;
  auto* atom = reinterpret_cast<LV2_Atom*>(buffer.data());
  atom->type = urids.atom_Chunk;
  atom->size = static_cast<std::uint32_t>(buffer.size() - sizeof(LV2_Atom));
}

// ---- reading -------------------------------------------------------------------

std::span<const std::uint8_t> sequence_events(std::span<const std::uint8_t> buffer,
                                              const AtomUrids& urids) {
  constexpr std::size_t kHeader = sizeof(LV2_Atom) + sizeof(LV2_Atom_Sequence_Body);
  if (buffer.size() < kHeader) return {};
  LV2_Atom atom;
  std::memcpy(&atom, buffer.data(), sizeof atom);
  // Besides the type, the declared size must cover the body header; otherwise the returned span
  // would start past the sequence's end.
  if (atom.type != urids.atom_Sequence || atom.size < sizeof(LV2_Atom_Sequence_Body)) return {};
  const std::size_t end =
      std::min<std::size_t>(buffer.size(), sizeof(LV2_Atom) + std::size_t{atom.size});
  return buffer.subspan(kHeader, end - kHeader);
}

std::optional<PatchSet> read_patch_set(const AtomEvent& event, const AtomUrids& urids) {
  if (event.type != urids.atom_Object || event.body.size() < sizeof(LV2_Atom_Object_Body)) {
    return std::nullopt;
  }
  LV2_Atom_Object_Body object;
  std::memcpy(&object, event.body.data(), sizeof object);
  if (object.otype != urids.patch_Set) return std::nullopt;
  std::optional<LV2_URID> property;
  std::optional<float> value;
  const std::span<const std::uint8_t> properties = event.body.subspan(sizeof object);
  std::size_t at = 0;
  // Each property is a header followed by a value padded to 8 bytes. The loop stops at the first
  // property whose header or value would leave the event body.
  while (properties.size() - at >= sizeof(LV2_Atom_Property_Body)) {
    LV2_Atom_Property_Body head;
    std::memcpy(&head, properties.data() + at, sizeof head);
    const std::size_t body_at = at + sizeof head;
    if (head.value.size > properties.size() - body_at) break;
    const std::uint8_t* body = properties.data() + body_at;
    // A value counts only if its atom is at least as large as the C++ type. It is then converted
    // to float, and a later patch:value replaces an earlier one.
    const auto read = [&](auto sample) -> bool {
      if (head.value.size < sizeof sample) return false;
      std::memcpy(&sample, body, sizeof sample);
      value = static_cast<float>(sample);
      return true;
    };
    if (head.key == urids.patch_property && head.value.type == urids.atom_URID &&
        head.value.size >= sizeof(LV2_URID)) {
      LV2_URID urid;
      std::memcpy(&urid, body, sizeof urid);
      property = urid;
    } else if (head.key == urids.patch_value) {
      const LV2_URID t = head.value.type;
      if (t == urids.atom_Float)
        (void)read(float{});
      else if (t == urids.atom_Double)
        (void)read(double{});
      else if (t == urids.atom_Int || t == urids.atom_Bool)
        (void)read(std::int32_t{});
      else if (t == urids.atom_Long)
        (void)read(std::int64_t{});
    }
    const std::size_t padded = (static_cast<std::size_t>(head.value.size) + 7) & ~std::size_t{7};
    // When the last property lacks its padding, the loop ends here after that property has already
    // been read, as read_sequence does.
    if (padded > properties.size() - body_at) break;
    at = body_at + padded;
  }
  // The result needs both a URID property and a value of one of the numeric types; if either is
  // missing, there is no result.
  if (!property || !value) return std::nullopt;
  return PatchSet{*property, *value};
}

}  // namespace orvane::lv2
