// The atom sequences of LV2 processing: what the processor writes for a plug-in and
// what it reads back from one, including sequences a plug-in got wrong.
#include <gtest/gtest.h>
#include <lv2/atom/util.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/lv2/atoms.h"

namespace orvane::lv2 {
namespace {

// URIDs that only need to differ from each other.
AtomUrids test_urids() {
  // Each listed field gets a distinct URID counting up from 1, so midi_MidiEvent, the tenth in the
  // list, is 10; the ":10:" in expected texts comes from that.
  AtomUrids u;
  LV2_URID next = 1;
  for (LV2_URID* id : {&u.atom_Sequence,    &u.atom_Chunk,     &u.atom_Object,
                       &u.atom_Float,       &u.atom_Double,    &u.atom_Int,
                       &u.atom_Long,        &u.atom_Bool,      &u.atom_URID,
                       &u.midi_MidiEvent,   &u.time_Position,  &u.time_frame,
                       &u.time_speed,       &u.time_bar,       &u.time_barBeat,
                       &u.time_beatsPerBar, &u.time_beatUnit,  &u.time_beatsPerMinute,
                       &u.patch_Set,        &u.patch_property, &u.patch_value}) {
    *id = next++;
  }
  return u;
}

struct Buffer {
  // The size rounds up to whole 8-byte words, so 13 bytes gives 2 words, or 16 bytes, all zero.
  explicit Buffer(std::size_t bytes) : words((bytes + 7) / 8, 0) {}
  std::span<std::uint8_t> bytes() {
    return {reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 8};
  }
  std::vector<std::uint64_t> words;  // 8-byte aligned
};

std::vector<std::string> read_all(std::span<const std::uint8_t> bytes, const AtomUrids& u) {
  std::vector<std::string> out;
  read_sequence(bytes, u, [&](const AtomEvent& e) {
    // Each event prints as frames, type and the body bytes in decimal, each byte followed by a
    // comma.
    std::string text = std::to_string(e.frames) + ":" + std::to_string(e.type) + ":";
    for (std::uint8_t b : e.body) text += std::to_string(b) + ",";
    out.push_back(text);
  });
  return out;
}

TEST(Lv2Atoms, midi_events_written_read_back_in_order_until_the_buffer_is_full) {
  const AtomUrids u = test_urids();
  // The buffer holds exactly two MIDI events plus 8 spare bytes, too few for a third.
  Buffer buffer(sizeof(LV2_Atom_Sequence) + 2 * kMidiEventBytes + 8);
  SequenceWriter writer(buffer.bytes(), u);
  const std::uint8_t on[] = {0x90, 60, 100}, clock[] = {0xF8}, off[] = {0x80, 60, 0};
  EXPECT_TRUE(writer.append_midi(3, on));
  EXPECT_TRUE(writer.append_midi(7, clock));
  EXPECT_FALSE(writer.append_midi(9, off)) << "no room for a third";
  // An empty message is refused whatever the room.
  EXPECT_FALSE(writer.append_midi(9, {}));
  // 144 and 248 are 0x90 and 0xF8 written in decimal.
  EXPECT_EQ(read_all(buffer.bytes(), u),
            (std::vector<std::string>{"3:10:144,60,100,", "7:10:248,"}));
  // The plug-ins' own iteration agrees with ours.
  int count = 0;
  LV2_ATOM_SEQUENCE_FOREACH(writer.sequence(), ev) {
    ++count;
  }
  EXPECT_EQ(count, 2);
  // After `clear`, the sequence reads back with no events.
  writer.clear();
  EXPECT_TRUE(read_all(buffer.bytes(), u).empty());
}

TEST(Lv2Atoms, a_position_object_carries_every_field) {
  const AtomUrids u = test_urids();
  Buffer buffer(sizeof(LV2_Atom_Sequence) + kPositionEventBytes);
  SequenceWriter writer(buffer.bytes(), u);
  const TimePosition p{96000, 1.0f, 2, 1.5f, 4.0f, 4, 120.0f};
  ASSERT_TRUE(writer.append_position(0, p));
  // The buffer holds exactly one position event, so a second append is refused.
  EXPECT_FALSE(writer.append_position(0, p));
  int objects = 0;
  LV2_ATOM_SEQUENCE_FOREACH(writer.sequence(), ev) {
    ASSERT_EQ(ev->body.type, u.atom_Object);
    const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
    EXPECT_EQ(object->body.otype, u.time_Position);
    const LV2_Atom *frame = nullptr, *speed = nullptr, *bar = nullptr, *beat = nullptr,
                   *per_bar = nullptr, *unit = nullptr, *bpm = nullptr;
    // Gets each time property by its key; the list ends with the 0 that the LV2 utility expects,
    // and any key not present leaves its pointer null.
    lv2_atom_object_get(object, u.time_frame, &frame, u.time_speed, &speed, u.time_bar, &bar,
                        u.time_barBeat, &beat, u.time_beatsPerBar, &per_bar, u.time_beatUnit, &unit,
                        u.time_beatsPerMinute, &bpm, 0);
    ASSERT_TRUE(frame && speed && bar && beat && per_bar && unit && bpm);
    EXPECT_EQ(frame->type, u.atom_Long);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Long*>(frame)->body, 96000);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(speed)->body, 1.0f);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Long*>(bar)->body, 2);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(beat)->body, 1.5f);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(per_bar)->body, 4.0f);
    EXPECT_EQ(unit->type, u.atom_Int);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Int*>(unit)->body, 4);
    EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(bpm)->body, 120.0f);
    ++objects;
  }
  EXPECT_EQ(objects, 1);
}

TEST(Lv2Atoms, positions_count_beats_of_the_signatures_unit) {
  struct Case {
    Transport transport;
    TimePosition expected;
  };
  Transport four_four{false, 0, 0, 120.0, 10.0, 4, 4, true, false};
  // 4.5 quarter beats is 9 eighths. A 6-eighth bar puts that in bar 1 at beat 3, and 90 quarter
  // beats per minute is 180 eighths.
  Transport six_eight{false, 0, 0, 90.0, 4.5, 6, 8, false, false};  // 9 eighths: bar 1, beat 3
  Transport bare{false, 0, 0, 0.0, 2.0, 0, 0, true, false};         // no tempo, no signature
  Transport before{false, 0, 0, 60.0, -1.0, 4, 4, true, false};
  for (const Case& c : {
           // The frame is seconds × 48000: 10 beats at 120 BPM is 5 s, giving 240000. Speed is 1
           // when playing and 0 when stopped.
           Case{four_four, {240000, 1.0f, 2, 2.0f, 4.0f, 4, 120.0f}},
           Case{six_eight, {144000, 0.0f, 1, 3.0f, 6.0f, 8, 180.0f}},
           Case{bare, {48000, 1.0f, 0, 2.0f, 4.0f, 4, 120.0f}},
           Case{before, {-48000, 1.0f, -1, 3.0f, 4.0f, 4, 60.0f}},
       }) {
    EXPECT_EQ(time_position(c.transport, 48000.0), c.expected) << c.transport.position;
  }
}

TEST(Lv2Atoms, patch_sets_written_read_back_with_their_type) {
  const AtomUrids u = test_urids();
  Buffer buffer(sizeof(LV2_Atom_Sequence) + 5 * kPatchEventBytes);
  SequenceWriter writer(buffer.bytes(), u);
  const LV2_URID property = 99;
  EXPECT_TRUE(writer.append_patch_set(0, property, u.atom_Float, 0.25f));
  EXPECT_TRUE(writer.append_patch_set(1, property, u.atom_Double, -3.5f));
  // The value 2.5 is stored as the integer 3, so it reads back as 3.0.
  EXPECT_TRUE(writer.append_patch_set(2, property, u.atom_Int, 2.5f));  // rounds away
  EXPECT_TRUE(writer.append_patch_set(3, property, u.atom_Long, 7.0f));
  EXPECT_TRUE(writer.append_patch_set(4, property, u.atom_Bool, 1.0f));
  // A chunk carries no number, so the write is refused and only five sets read back.
  EXPECT_FALSE(writer.append_patch_set(5, property, u.atom_Chunk, 1.0f)) << "no number type";
  std::vector<float> values;
  read_sequence(buffer.bytes(), u, [&](const AtomEvent& e) {
    const auto set = read_patch_set(e, u);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->property, property);
    values.push_back(set->value);
  });
  EXPECT_EQ(values, (std::vector<float>{0.25f, -3.5f, 3.0f, 7.0f, 1.0f}));

  // An object cut short inside its properties is no patch:Set.
  std::vector<std::uint8_t> body(sizeof(LV2_Atom_Object_Body) + 20, 0);
  const LV2_Atom_Object_Body head{0, u.patch_Set};
  std::memcpy(body.data(), &head, sizeof head);
  const LV2_Atom_Property_Body prop{u.patch_property, 0, {4, u.atom_URID}};
  std::memcpy(body.data() + sizeof head, &prop, sizeof prop);
  EXPECT_FALSE(read_patch_set(AtomEvent{0, u.atom_Object, body}, u));
}

TEST(Lv2Atoms, a_prepared_output_offers_its_whole_buffer) {
  const AtomUrids u = test_urids();
  Buffer buffer(256);
  prepare_output(buffer.bytes(), u);
  const auto* atom = reinterpret_cast<const LV2_Atom*>(buffer.bytes().data());
  EXPECT_EQ(atom->type, u.atom_Chunk);
  // The chunk's size covers all of the buffer after its own 8-byte header.
  EXPECT_EQ(atom->size, 256 - sizeof(LV2_Atom));
  EXPECT_TRUE(read_all(buffer.bytes(), u).empty()) << "a chunk is no sequence";
}

// Sequences a plug-in may leave behind: each reads only what lies inside the buffer.
TEST(Lv2Atoms, broken_sequences_read_no_further_than_their_buffer) {
  const AtomUrids u = test_urids();
  const auto sequence = [&](std::uint32_t size, std::vector<std::uint32_t> words) {
    // Builds the atom header (size, type) and a zeroed sequence body header, followed by the raw
    // event words: a 64-bit frame time, the body size and type, then the body. The word 0x3C90
    // gives the bytes 0x90, 0x3C and 0.
    std::vector<std::uint32_t> out{size, u.atom_Sequence, 0, 0};
    out.insert(out.end(), words.begin(), words.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    std::vector<std::string> expected;
  };
  const std::uint32_t midi = u.midi_MidiEvent;
  const Case cases[] = {
      {"sizes beyond the buffer",
       sequence(0xFFFFFFF0, {5, 0, 3, midi, 0x3C90, 0}),
       {"5:10:144,60,0,"}},
      {"an event body beyond the buffer", sequence(40, {1, 0, 100, midi, 0x3C90, 0}), {}},
      {"an event body beyond the sequence", sequence(24, {1, 0, 3, midi, 0x3C90, 0}), {}},
      {"a size too small for a body header", sequence(4, {1, 0, 3, midi, 0x3C90, 0}), {}},
      {"a header cut short", sequence(16, {1, 0}), {}},
      {"the last padding missing",
       sequence(8 + 16 + 3, {2, 0, 3, midi, 0x3C90}),
       {"2:10:144,60,0,"}},
      {"an event of size 0",
       sequence(8 + 40, {1, 0, 0, midi, 2, 0, 1, midi, 0xF8, 0}),
       {"1:10:", "2:10:248,"}},
      {"not a sequence", {16, u.atom_Chunk, 0, 0, 1, 0, 1, midi}, {}},
      {"shorter than a header", {8, u.atom_Sequence, 0}, {}},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.words.data()),
                                              c.words.size() * 4);
    EXPECT_EQ(read_all(bytes, u), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orvane::lv2
