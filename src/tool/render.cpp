/*
 * Builds timed note and MIDI events, runs a prepared plug-in block by block over them and an
 * optional input signal, and streams the result to an audio file. run_render checks the options,
 * input file, notes, MIDI file and state before the plug-in starts. It then finds, hosts,
 * configures and prepares the plug-in, reads its latency, and feeds run_blocks' output into an
 * AudioOutput that is committed only after the last block. run_blocks cuts blocks short so none
 * carries more than max_events. It sets each record's time relative to its block and drops the
 * first `latency` output frames.
 */
#include "tool/render.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "wire/midi.h"
#include "orvane/audio_transport.h"
#include "tool/common.h"

namespace orvane::tool {
namespace {

namespace fs = std::filesystem;

// An audio file written through a TempOutput: it appears under its name only once
// complete.
class AudioOutput {
 public:
  // sf_open_fd writes through the TempOutput's descriptor without taking it over (close_desc 0),
  // so the TempOutput still owns the file.
  AudioOutput(const std::string& path, SF_INFO format) : file_(path) {
    sound_ = sf_open_fd(::fileno(file_.file()), SFM_WRITE, &format, /*close_desc=*/0);
    if (!sound_) throw Failure{"cannot write " + path + ": " + sf_strerror(nullptr)};
  }
  // Destruction without commit only closes the sound file; file_.commit() is never called on that
  // path.
  ~AudioOutput() {
    if (sound_) sf_close(sound_);
  }
  void write(const float* frames, sf_count_t count) {
    if (sf_writef_float(sound_, frames, count) != count) {
      throw Failure{"writing " + file_.path() + ": " + sf_strerror(sound_)};
    }
  }
  // sf_close finishes libsndfile's buffered data and headers, so its result is checked before
  // file_.commit(). sound_ is cleared first so the destructor does not close it a second time.
  void commit() {
    const int closed = sf_close(sound_);
    sound_ = nullptr;
    if (closed != 0) throw Failure{"writing " + file_.path() + ": " + sf_error_number(closed)};
    file_.commit();
  }

 private:
  TempOutput file_;
  SNDFILE* sound_ = nullptr;
};

// The container comes from the extension, with 32-bit float samples except for FLAC (24-bit PCM)
// and Ogg (Vorbis). When the input has the same container, its whole format is kept, subtype and
// endianness included: a 16-bit WAV input with a .wav output gives a 16-bit WAV.
int output_format(const std::string& path, const SF_INFO* input) {
  const auto ext = lower_extension(path);
  int major = 0;
  int subtype = SF_FORMAT_FLOAT;
  if (ext == ".wav") {
    major = SF_FORMAT_WAV;
  } else if (ext == ".aif" || ext == ".aiff") {
    major = SF_FORMAT_AIFF;
  } else if (ext == ".flac") {
    major = SF_FORMAT_FLAC;
    subtype = SF_FORMAT_PCM_24;
  } else if (ext == ".ogg") {
    major = SF_FORMAT_OGG;
    subtype = SF_FORMAT_VORBIS;
  } else if (ext == ".au") {
    major = SF_FORMAT_AU;
  } else if (ext == ".caf") {
    major = SF_FORMAT_CAF;
  } else {
    throw Failure{"unknown output format (use .wav, .aiff, .flac, .ogg, .au or .caf): " + path};
  }
  if (input && (input->format & SF_FORMAT_TYPEMASK) == major) {
    return input->format;
  }
  return major | subtype;
}

}  // namespace

// Splits at every colon, so "60:0:1" gives three parts and "60:0:1:0.5:x" gives five, which fails
// the count check.
Note parse_note(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3 || parts.size() > 4) {
    throw Failure{"bad note (key:start:duration[:velocity]): " + text};
  }
  const double key = parse_number(parts[0], "note key");
  // The key is clamped only to build the Note. The check below still sees the unclamped value, so
  // 127.5 or -1 is rejected rather than stored as 127 or 0.
  Note note{static_cast<std::uint8_t>(std::clamp(key, 0.0, 127.0)),
            parse_number(parts[1], "note start"), parse_number(parts[2], "note duration"),
            parts.size() == 4 ? parse_number(parts[3], "note velocity") : 0.8};
  if (key < 0 || key > 127 || key != std::floor(key) || note.start < 0 || note.duration <= 0 ||
      note.velocity < 0 || note.velocity > 1) {
    throw Failure{"bad note (key:start:duration[:velocity]): " + text};
  }
  // At 48000 Hz a day is 4147200000 frames: beyond uint32, but far inside the int64 frames used
  // for events and block positions.
  if (note.start + note.duration > kLongestPlay) {
    throw Failure{"bad note " + text + ": it ends more than a day in"};
  }
  return note;
}

// Each note gives a note-on at its start frame and a note-off at start plus duration. Notes are
// pushed in order and the sort is stable, so a note that ends exactly where a later-listed note
// starts sends its note-off first.
std::vector<TimedEvent> note_events(std::span<const Note> notes, double rate) {
  std::vector<TimedEvent> events;
  for (const auto& note : notes) {
    events.push_back(
        {frame_at(note.start, rate), app::note_on_record(0, 0, note.key, note.velocity)});
    events.push_back(
        {frame_at(note.start + note.duration, rate), app::note_off_record(0, 0, note.key, 0.0)});
  }
  sort_events(events);
  return events;
}

// Messages that decode_midi_note recognises become note records with their channel and velocity,
// note-offs included. Any other message passes as its raw status and data bytes. The file's order
// is kept; nothing is sorted here.
std::vector<TimedEvent> midi_events(std::span<const MidiFileEvent> events, double rate) {
  std::vector<TimedEvent> timed;
  timed.reserve(events.size());
  for (const auto& event : events) {
    const auto& m = event.message;
    const auto frame = frame_at(event.seconds, rate);
    if (const auto note = decode_midi_note(m.status, m.data1, m.data2)) {
      timed.push_back(
          {frame, note->on ? app::note_on_record(0, note->channel, note->key, note->velocity)
                           : app::note_off_record(0, note->channel, note->key, note->velocity)});
    } else {
      timed.push_back({frame, app::midi_record(0, m.status, m.data1, m.data2)});
    }
  }
  return timed;
}

std::vector<TimedEvent> command_line_events(const std::vector<Note>& notes,
                                            const std::string& midi_path, double rate,
                                            double length) {
  auto events = note_events(notes, rate);
  if (!midi_path.empty()) {
    const auto file = load_midi_file(midi_path);
    if (!file) throw Failure{file.error().chain()};
    // The last event's time stands for the file's end. Only a render without --length must refuse
    // a file longer than a day, because with a length the render stops at that length.
    if (length <= 0 && !file->empty() && file->back().seconds > kLongestPlay) {
      throw Failure{midi_path + " plays for more than a day; give --length to render part of it"};
    }
    const auto from_file = midi_events(*file, rate);
    events.insert(events.end(), from_file.begin(), from_file.end());
    // The file's events are appended after the notes, so at a shared frame the stable sort puts
    // command-line notes first.
    sort_events(events);
  }
  return events;
}

void sort_events(std::vector<TimedEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.frame < b.frame; });
}

std::int64_t last_event_frame(std::span<const TimedEvent> events) {
  std::int64_t last = 0;
  for (const auto& event : events) last = std::max(last, event.frame);
  return last;
}

void run_blocks(app::Instance& plugin, const BlockRun& run) {
  Progress progress(true);
  const std::size_t block = run.block;
  // A max_events of 0 counts as 1, so every block can carry at least one event and the cut below
  // always has an event to stop at.
  const std::size_t max_events = std::max<std::uint32_t>(run.max_events, 1);
  std::vector<float> left(block), right(block);
  std::vector<app::EventRecord> events;
  events.reserve(max_events);
  std::size_t next = 0;
  // skip counts the output frames still to drop. total includes them, so the progress bar reaches
  // its end with the last delivered frame.
  std::int64_t skip = run.latency;
  std::int64_t delivered = 0;
  const auto total = static_cast<std::size_t>(std::max<std::int64_t>(run.frames + run.latency, 1));
  // position counts input frames sent to the plug-in. Delivering run.frames output frames takes
  // run.frames + latency input frames.
  for (std::int64_t position = 0; delivered < run.frames;) {
    std::int64_t end = position + static_cast<std::int64_t>(block);
    std::size_t due = next;
    while (due < run.events.size() && run.events[due].frame < end) ++due;
    // Example with block 512, max_events 2 and three events at frame 10. At position 0, due - next
    // is 3 and first_left_out is 10, so the block covers frames 0..9 with no events. At position
    // 10 the same cut gives first_left_out equal to position, so a one-frame block carries two
    // events. The third event goes into the block starting at 11.
    if (due - next > max_events) {
      // The block ends before the first event that does not fit; when more than fit
      // share its first frame, that frame is a block of its own and the rest follow
      // one frame late.
      const auto first_left_out = run.events[next + max_events].frame;
      end = first_left_out > position ? first_left_out : position + 1;
    }
    const auto count = static_cast<std::size_t>(end - position);
    // The buffers are reused between blocks, so zeroing here makes a missing or short input
    // callback give silence.
    std::fill_n(left.begin(), count, 0.0f);
    std::fill_n(right.begin(), count, 0.0f);
    if (run.input) {
      run.input(position, std::span(left.data(), count), std::span(right.data(), count));
    }
    events.clear();
    while (next < run.events.size() && run.events[next].frame < end && events.size() < max_events) {
      auto record = run.events[next].record;
      // A spilled event has frame - position below 0, so the clamp delivers it at the block's
      // first frame.
      record.time =
          static_cast<std::uint32_t>(std::max<std::int64_t>(0, run.events[next].frame - position));
      events.push_back(record);
      ++next;
    }
    const auto processed =
        must(plugin.process({.frames = static_cast<std::uint32_t>(count),
                             .left = std::span<const float>(left.data(), count),
                             .right = std::span<const float>(right.data(), count),
                             .events = events}),
             "processing");
    // Output is dropped from the front of each block until skip is used up, so a latency longer
    // than a block drops whole blocks.
    const auto first =
        static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(count)));
    skip -= static_cast<std::int64_t>(first);
    // The final block is trimmed so exactly run.frames frames reach output, even if it processed
    // more.
    const auto keep = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(count - first), run.frames - delivered));
    if (keep > 0)
      run.output(processed.left.subspan(first, keep), processed.right.subspan(first, keep));
    delivered += static_cast<std::int64_t>(keep);
    position = end;
    progress.show(static_cast<std::size_t>(position), total, run.label);
  }
  progress.finish();
}

// The limit is in samples, 60 seconds times the rate: at 48000 Hz up to 2880000 samples are
// accepted.
std::int64_t compensable_latency(std::uint32_t latency, double rate, const std::string& keep_it) {
  if (latency > kMaxCompensatedSeconds * rate) {
    throw Failure{"the plug-in reports a latency of " + std::to_string(latency) +
                  " samples, more than " + std::to_string(std::lround(kMaxCompensatedSeconds)) +
                  " seconds at " + std::to_string(std::lround(rate)) + " Hz; " + keep_it};
  }
  return latency;
}

int run_render(const std::string& helper, const RenderOptions& options) {
  // A block of 0 would make run_blocks process empty blocks forever without advancing.
  if (options.block == 0 || options.block > 65536) throw Failure{"bad block size"};
  // Everything about the input is checked before the plug-in starts.
  SF_INFO in_info{};
  SNDFILE* in = nullptr;
  // Closer closes the input on every exit, Failures included. It holds a reference, so it sees the
  // pointer that sf_open assigns later.
  struct Closer {
    SNDFILE*& file;
    ~Closer() {
      if (file) sf_close(file);
    }
  } closer{in};
  if (!options.input.empty()) {
    if (!fs::exists(options.input)) throw Failure{"no such input file: " + options.input};
    in = sf_open(options.input.c_str(), SFM_READ, &in_info);
    if (!in) throw Failure{"cannot read " + options.input + ": " + sf_strerror(nullptr)};
    if (in_info.channels < 1 || in_info.channels > 2) {
      throw Failure{options.input + " has " + std::to_string(in_info.channels) +
                    " channels; mono and stereo files are supported"};
    }
    // No resampling is done, so a --rate that differs from the file's rate is refused rather than
    // ignored.
    if (options.rate > 0 && options.rate != in_info.samplerate) {
      throw Failure{"the input is at " + std::to_string(in_info.samplerate) +
                    " Hz; resampling to another rate is not supported"};
    }
  }
  std::vector<Note> notes;
  for (const auto& text : options.notes) notes.push_back(parse_note(text));
  const auto state = read_state_file(options.state);
  // The input file's rate wins. Without an input file the rate is --rate, or 48000 Hz when none is
  // given.
  const double rate = in ? in_info.samplerate : (options.rate > 0 ? options.rate : 48000.0);
  const auto events = command_line_events(notes, options.midi, rate, options.length);
  // --length overrides everything, even a longer input file. Otherwise the input's length is
  // extended to one second past the last event. Example: notes ending at 2 s with a 1 s input at
  // 48000 Hz give 144000 frames.
  std::int64_t frames = in ? in_info.frames : 0;
  if (options.length > kLongestPlay) throw Failure{"the length must be at most a day"};
  if (options.length > 0) {
    frames = frame_at(options.length, rate);
  } else if (!events.empty()) {
    // Notes ring on for a second after the last one ends.
    frames = std::max(frames, last_event_frame(events) + frame_at(1.0, rate));
  }
  if (frames <= 0) {
    throw Failure{"nothing to render: give an input file, notes, a MIDI file or --length"};
  }
  // Mono input gives mono output; without an input file the output is stereo.
  const int channels = in ? in_info.channels : 2;
  // The extension is checked here, before the plug-in starts, so a bad output name fails without
  // hosting anything.
  const int format = output_format(options.output, in ? &in_info : nullptr);

  const auto info = find_plugin(helper, options.plugin);
  auto hosted = host_plugin(helper, info);
  auto& plugin = hosted.instance;
  configure(plugin, state, options.sets);
  must(plugin.prepare(rate, options.block), "preparing " + info.plugin.name);
  // Without --compensate the latency is 0 and the output keeps the plug-in's delay. With it,
  // run_blocks processes that many extra frames and drops them from the front.
  const std::int64_t latency =
      options.compensate ? compensable_latency(must(plugin.latency(), "reading the latency"), rate,
                                               "render without --compensate to keep it")
                         : 0;

  SF_INFO out_info{};
  out_info.samplerate = static_cast<int>(rate);
  out_info.channels = channels;
  out_info.format = format;
  if (!sf_format_check(&out_info)) throw Failure{"cannot write this format: " + options.output};
  AudioOutput out(options.output, out_info);

  // interleaved serves as the read buffer for input and the write buffer for output. run_blocks
  // never passes more than options.block frames either way, so one block times the channel count
  // is enough.
  const auto step = static_cast<std::size_t>(channels);
  std::vector<float> interleaved(options.block * step);
  run_blocks(plugin,
             {.frames = frames,
              .latency = latency,
              .block = options.block,
              .events = events,
              .input =
                  [&](std::int64_t position, std::span<float> left, std::span<float> right) {
                    // Past the input's end the block stays silent, so an effect rings out over a
                    // --length longer than the file. A short read near the end leaves the rest of
                    // the block zeroed.
                    if (!in || position >= in_info.frames) return;
                    const auto got = sf_readf_float(in, interleaved.data(),
                                                    static_cast<sf_count_t>(left.size()));
                    if (got < 0) {
                      throw Failure{"reading " + options.input + ": " + sf_strerror(in)};
                    }
                    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
                      left[i] = interleaved[i * step];
                      // For mono, step - 1 is 0, so both channels take the single sample; for
                      // stereo this reads the right sample.
                      right[i] = interleaved[i * step + step - 1];
                    }
                  },
              .output =
                  [&](std::span<const float> left, std::span<const float> right) {
                    for (std::size_t i = 0; i < left.size(); ++i) {
                      interleaved[i * step] = left[i];
                      // Mono output writes only the left channel.
                      if (channels == 2) interleaved[i * 2 + 1] = right[i];
                    }
                    out.write(interleaved.data(), static_cast<sf_count_t>(left.size()));
                  },
              .label = info.plugin.name});
  // This is reached only after every block was written. A Failure before it leaves the output
  // uncommitted, closed by AudioOutput's destructor.
  out.commit();
  return 0;
}

}  // namespace orvane::tool
