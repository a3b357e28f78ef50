// The command-line tool, run as a program against the real helper and real plug-ins.

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smf.h"

namespace {

namespace fs = std::filesystem;

// The build gives only the helper's path: the tool is looked for beside it, and the misbehaving
// plug-ins in a folder next to the helper's folder.
const fs::path kBin = fs::path(ORVANE_HOST_BINARY).parent_path();
const fs::path kMisbehaving = kBin.parent_path() / "misbehaving-plugins";
const std::string kTool = (kBin / "orvane-bridge").string();
const std::string kInstruments =
    (fs::path(ORVANE_TEST_PLUGIN_DIR) / "clap/instruments.clap").string();

// One finished run: status stays -1 when popen fails or the tool did not exit normally; out is its
// stdout and err its stderr.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args` (already shell-quoted where needed), after `prefix` (such
// as "env -u HOME"). A tool that hangs is ended after five minutes, which fails the
// test instead of stalling it.
Run run(const std::string& args, const fs::path& dir, const std::string& prefix = "") {
  // popen gives one stream only, so stderr goes to a file in `dir` and is read back after the tool
  // ends; two runs sharing a `dir` would write the same file, which is why the concurrent scan
  // test gives each run its own folder.
  const auto err_path = dir / "stderr.txt";
  // timeout sends SIGTERM after 300 seconds and SIGKILL 10 seconds later; the prefix comes first
  // so that "env -u ..." applies to timeout and thus to the tool it starts.
  const std::string command =
      prefix + " timeout -k 10 300 " + kTool + " " + args + " 2>" + err_path.string();
  Run result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // stdout is read to its end before pclose, so the tool never blocks on a full pipe; fread
  // returns 0 only at end of file or on an error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.out.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  // pclose returns the shell's wait status; only a normal exit yields its code, anything else
  // stays -1 and fails every status check.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path);
  // A missing stderr file, as when the command never ran, leaves err empty.
  result.err.assign(std::istreambuf_iterator<char>(err), {});
  return result;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so test binaries running at once and
    // tests within one binary never share a folder; remove_all first clears what an earlier
    // crashed run with the same pid left.
    dir_ = fs::temp_directory_path() /
           ("orvane-bridge-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// --- 32-bit float WAV files, written and read without the audio file library ---

void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// put32 and put16 copy the value's bytes in host order, which is the little-endian order WAV needs
// only on little-endian hosts.
void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

// Writes the 44-byte canonical header at 48000 Hz: the RIFF size is 36 plus the data size (4 for
// WAVE, 24 for the fmt chunk, 8 for the data chunk header). For stereo the byte rate is 48000 × 4
// × 2 = 384000 and each frame takes 8 bytes.
void write_wav(const fs::path& path, const std::vector<float>& interleaved, int channels) {
  std::string data(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 4);
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 3);  // IEEE float
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, 48000);
  put32(out, 48000u * 4u * static_cast<std::uint32_t>(channels));
  put16(out, static_cast<std::uint16_t>(4 * channels));
  put16(out, 32);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  std::ofstream(path, std::ios::binary) << out;
}

// The samples of a float WAV file; empty when it is not one.
std::vector<float> read_wav(const fs::path& path, int& channels) {
  // Walks the chunks after the 12-byte RIFF header, each an 8-byte id and size followed by its
  // body, so chunks other than fmt and data are stepped over.
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  std::vector<float> samples;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return samples;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string id = bytes.substr(at, 4);
    if (id == "fmt ") {
      std::uint16_t format, count;
      std::memcpy(&format, bytes.data() + at + 8, 2);
      std::memcpy(&count, bytes.data() + at + 10, 2);
      // Only IEEE float (3) and the extensible format tag are taken; for the latter the sample
      // format inside is not checked.
      if (format != 3 && format != 0xFFFE) return samples;
      // channels is set only when fmt comes before data; otherwise the caller's value is left as
      // it was.
      channels = count;
    } else if (id == "data") {
      // A data chunk claiming more than the file holds is cut to the bytes present, and a partial
      // last sample is dropped: size 4000 with 2003 bytes left gives 500 samples.
      samples.resize(std::min<std::size_t>(size, bytes.size() - at - 8) / 4);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 4);
      return samples;
    }
    // A body of odd size is followed by one pad byte, so a 5-byte chunk advances `at` by 14.
    at += 8 + size + (size & 1);
  }
  return samples;
}

// A fixed signal whose samples stay within ±0.8, so halving or doubling never clips; the modulo
// keeps the sine's argument below 80 radians, and because the index runs over all interleaved
// samples, each channel gets different values.
std::vector<float> test_signal(std::size_t frames, int channels) {
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.8 * std::sin(0.01 * static_cast<double>(i * i % 7919)));
  }
  return samples;
}

// --- scan ---

std::string file_entry(const std::string& path, const std::string& status) {
  // Leaves the object open, so callers can append ",\"cached\":..." and match the fields in the
  // order the tool prints them; the path goes in unescaped, so only paths without quotes or
  // backslashes match.
  return "{\"path\":\"" + path + "\",\"status\":\"" + status + "\"";
}

TEST_F(ToolTest, ScanReportsCrashesAndHangsAndARescanReusesOnlyWhatThePluginsAnswered) {
  const auto plugins = fs::path(ORVANE_TEST_PLUGIN_DIR);
  const std::string crash = (kMisbehaving / "crash.clap").string();
  const std::string hang = (kMisbehaving / "hang.clap").string();
  const std::string multi = (plugins / "clap/multi.clap").string();
  const std::string missing = (plugins / "clap/no_entry.clap").string();
  const std::string vst2 = (plugins / "vst2/full.so").string();
  // The crashing and hanging plug-ins come from the misbehaving folder; the hang must be reported
  // as timed out within the --timeout given rather than stall the run.
  const std::string args = "scan --only --json -j 2 --timeout 5 --cache " +
                           (dir_ / "cache.db").string() + " " + kMisbehaving.string() + " " +
                           multi + " " + missing + " " + vst2 + " orvane-mock";

  const auto first = run(args, dir_);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(file_entry(crash, "crashed") + ",\"cached\":false"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(file_entry(hang, "timed out")), std::string::npos);
  EXPECT_NE(first.out.find(file_entry(multi, "found")), std::string::npos);
  EXPECT_NE(first.out.find(file_entry(vst2, "found")), std::string::npos);
  EXPECT_NE(first.out.find(file_entry(missing, "failed")), std::string::npos);
  EXPECT_NE(first.out.find("\"name\":\"Mock Gain\""), std::string::npos);
  // Six results on the first run and none from the cache: 3 found, 1 failed, 1 crashed, 1 timed
  // out.
  EXPECT_NE(first.out.find("\"found\":3,\"failed\":1,\"crashed\":1,\"timed out\":1,\"cached\":0"),
            std::string::npos)
      << first.out;

  // Only what the plug-in files answered is kept: the crash and the hang are tried again.
  const auto second = run(args, dir_);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find(file_entry(hang, "timed out") + ",\"cached\":false"),
            std::string::npos);
  EXPECT_NE(second.out.find(file_entry(crash, "crashed") + ",\"cached\":false"), std::string::npos);
  EXPECT_NE(second.out.find(file_entry(missing, "failed") + ",\"cached\":true"), std::string::npos);
  // The same six results, four of them (the 3 found and the 1 failed) now from the cache, while
  // the crash and the hang are run again.
  EXPECT_NE(second.out.find("\"found\":3,\"failed\":1,\"crashed\":1,\"timed out\":1,\"cached\":4"),
            std::string::npos)
      << second.out;

  // Another helper answers for itself, and one that cannot scan fails the whole scan.
  const auto other = dir_ / "orvane-plugin-host";
  // A byte-identical helper at another path still gets no cached answer for multi.clap, as
  // cached:false shows.
  fs::copy_file(ORVANE_HOST_BINARY, other);
  const std::string cache = "--cache " + (dir_ / "cache.db").string();
  const auto rebuilt =
      run("--helper " + other.string() + " scan --only --json " + cache + " " + multi, dir_);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.out.find(file_entry(multi, "found") + ",\"cached\":false"), std::string::npos)
      << rebuilt.out;
  // /nonexistent cannot start and /bin/true ends without answering; either way the tool exits with
  // 1, prints nothing on stdout and exactly one stderr line naming the helper.
  for (const std::string broken : {"/nonexistent", "/bin/true"}) {
    const auto result = run("--helper " + broken + " " + args, dir_);
    EXPECT_EQ(result.status, 1) << broken;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("helper " + broken), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }

  // A changed file is scanned again.
  fs::copy_file(multi, dir_ / "copy.clap");
  const auto copy = (dir_ / "copy.clap").string();
  ASSERT_EQ(run("scan --only " + cache + " " + copy, dir_).status, 0);
  // Cut to 10 bytes, the copy no longer loads, and the entry from its first scan must not be
  // reused: the result is failed and not cached.
  fs::resize_file(copy, 10);
  const auto changed = run("scan --only --json " + cache + " " + copy, dir_);
  EXPECT_NE(changed.out.find(file_entry(copy, "failed") + ",\"cached\":false"), std::string::npos)
      << changed.out;
}

TEST_F(ToolTest, ScanEntersAFolderLinkedIntoItselfOnlyOnce) {
  const auto folder = dir_ / "plugins";
  fs::create_directories(folder);
  fs::copy_file(fs::path(ORVANE_TEST_PLUGIN_DIR) / "clap/multi.clap", folder / "multi.clap");
  // Each link doubles the paths of a walk that follows links blindly.
  fs::create_directory_symlink(".", folder / "a");
  fs::create_directory_symlink(".", folder / "b");
  // "up" points at the test folder, which holds `plugins` again, so the walk can reach the same
  // folder under three more names; exactly one file must still be counted.
  fs::create_directory_symlink("..", folder / "up");
  const auto result = run("scan --only --no-cache --json " + folder.string(), dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"summary\":{\"files\":1,"), std::string::npos) << result.out;
}

TEST_F(ToolTest, AScanCacheThatCannotBeOpenedIsLeftOutWithAWarning) {
  // An empty plain file, so that a cache path below it cannot be created.
  std::ofstream(dir_ / "file").flush();
  struct Case {
    std::string prefix, cache;
  };
  const Case cases[] = {
      {"", "--cache " + (dir_ / "file" / "scan.db").string()},  // its folder is a file
      {"env -u HOME -u XDG_CACHE_HOME", ""},                    // no home to keep it in
  };
  // Either way the scan still succeeds and finds the mock plug-in, with exactly one warning line
  // on stderr.
  for (const auto& c : cases) {
    const auto result = run("scan --only --json " + c.cache + " orvane-mock", dir_, c.prefix);
    EXPECT_EQ(result.status, 0) << c.prefix << c.cache << "\n" << result.err;
    EXPECT_NE(result.out.find("\"found\":1,"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("orvane-bridge: scanning without the scan cache: "),
              std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// Two scans run at the same time on one cache file, each with its own folder for its stderr file;
// neither may mention the cache on stderr, so neither may fail to open or write it.
TEST_F(ToolTest, TwoScansShareOneCacheAtOnce) {
  const std::string args = "scan --only -j 2 --cache " + (dir_ / "cache.db").string() + " " +
                           ORVANE_TEST_PLUGIN_DIR + "/clap orvane-mock";
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  auto a = std::async(std::launch::async, [&] { return run(args, dir_ / "a"); });
  const auto b = run(args, dir_ / "b");
  const auto first = a.get();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(first.err.find("cache"), std::string::npos) << first.err;
  EXPECT_EQ(b.err.find("cache"), std::string::npos) << b.err;
  // Whatever the two stored, a third scan finds every file in the cache.
  const auto again = run(args, dir_);
  // The last line of the plain output is the summary; searching back from size() - 2 skips its
  // trailing newline, and with a single line rfind gives npos, whose + 1 is 0, the whole text.
  const auto summary = again.out.substr(again.out.rfind('\n', again.out.size() - 2) + 1);
  EXPECT_NE(summary.find(" files: "), std::string::npos);
  // stoul reads the leading count, so "12 files: ... 12 from cache" passes only when every file
  // came from the cache.
  const auto files = std::stoul(summary);
  EXPECT_NE(summary.find(std::to_string(files) + " from cache"), std::string::npos) << summary;
}

// An LV2 bundle folder is reported as one file entry, and its plug-ins are named by URI both in
// the scan and in info --id.
TEST_F(ToolTest, ScanAndInfoTakeLv2Bundles) {
  const std::string lv2 = std::string(ORVANE_TEST_PLUGIN_DIR) + "/lv2";
  const auto scan = run("scan --only --json --cache " + (dir_ / "cache.db").string() + " " + lv2,
                        dir_);
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find(file_entry(lv2 + "/orvane-test.lv2", "found")), std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find("\"id\":\"urn:orvane:test:synth\""), std::string::npos);

  const auto info = run("info " + lv2 + "/orvane-test.lv2 --id urn:orvane:test:params --json", dir_);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\"name\":\"Test Params\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"text\":\"Medium\""), std::string::npos) << info.out;
}

// --- render ---

TEST_F(ToolTest, RenderOfTheMockGainAtAQuarterHalvesTheFile) {
  for (int channels : {1, 2}) {
    const auto input = dir_ / "in.wav";
    const auto output = dir_ / "out.wav";
    // 5000 frames in blocks of 256 make 19 full blocks and a last one of 136 frames.
    const auto signal = test_signal(5000, channels);  // not a whole number of blocks
    write_wav(input, signal, channels);
    const auto result = run("render orvane-mock " + output.string() + " -i " + input.string() +
                                " --set 0=0.25 --block 256",
                            dir_);
    ASSERT_EQ(result.status, 0) << result.err;
    int out_channels = 0;
    const auto rendered = read_wav(output, out_channels);
    EXPECT_EQ(out_channels, channels);
    ASSERT_EQ(rendered.size(), signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
      // A setting of 0.25 must give a factor of exactly 0.5; halving a float is exact, so samples
      // are compared for equality, not nearness.
      ASSERT_EQ(rendered[i], signal[i] * 0.5f) << "sample " << i;
    }
  }
}

TEST_F(ToolTest, RenderCompensatesTheReportedLatencyOnRequest) {
  // The mock reports 64 samples of latency with its Latency switch on.
  const auto input = dir_ / "in.wav";
  const auto output = dir_ / "out.wav";
  const auto signal = test_signal(1000, 1);
  write_wav(input, signal, 1);
  const auto result = run("render orvane-mock " + output.string() + " -i " + input.string() +
                              " --set 1=1 --set Gain=0.25 --compensate --block 100",
                          dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  int channels = 0;
  const auto rendered = read_wav(output, channels);
  ASSERT_EQ(rendered.size(), signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    // With 64 samples removed, output frame i holds input frame i + 64 at half gain and the last
    // 64 frames are silent: rendered[0] is signal[64] × 0.5, and rendered[936] to rendered[999]
    // are 0. Blocks of 100 do not line up with the 64.
    const float expected = i + 64 < signal.size() ? signal[i + 64] * 0.5f : 0.0f;
    ASSERT_EQ(rendered[i], expected) << "sample " << i;
  }
}

// Removing a latency of 2^32 - 1 samples would mean rendering a day of audio first:
// refused with a message instead, by render and plot alike.
TEST_F(ToolTest, ALatencyTooLongToRemoveIsRefusedNotRenderedThrough) {
  const std::string full = (fs::path(ORVANE_TEST_PLUGIN_DIR) / "clap/full.clap").string();
  const auto output = dir_ / "out.wav";
  ::setenv("ORVANE_TEST_LATENCY", "4294967295", 1);  // the helper inherits it
  const auto rendered = run("render " + full + " " + output.string() +
                                " --id org.orvane.test.full --length 0.01 --compensate",
                            dir_);
  const auto plotted =
      run("plot " + full + " " + (dir_ / "out.csv").string() + " --id org.orvane.test.full", dir_);
  ::unsetenv("ORVANE_TEST_LATENCY");
  // 60 seconds at 48000 Hz is 2,880,000 samples, far below 4294967295; both commands share this
  // first half of the message and differ in the option they name.
  const std::string refused =
      "the plug-in reports a latency of 4294967295 samples, more than 60 seconds at 48000 Hz; ";
  EXPECT_EQ(rendered.status, 1);
  EXPECT_NE(rendered.err.find(refused + "render without --compensate to keep it"),
            std::string::npos)
      << rendered.err;
  // The refused render must not leave even an empty output file.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(plotted.status, 1);
  EXPECT_NE(plotted.err.find(refused + "plot with --no-compensate to keep it"), std::string::npos)
      << plotted.err;
}

// The note is key 69 from 0.1 s for 0.2 s; at 44100 Hz it sounds from frame 4410 to 13230, so
// frames 0 to 3999 must be silent and frames 5000 to 12999 loud, each window clear of both edges.
TEST_F(ToolTest, RenderPlaysNotesOnAnInstrument) {
  const auto output = dir_ / "out.wav";
  const auto result = run("render orvane-mock " + output.string() +
                              " --id 'Mock Sine' --note 69:0.1:0.2 --length 0.5 --rate 44100",
                          dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  int channels = 0;
  const auto rendered = read_wav(output, channels);
  ASSERT_EQ(channels, 2);
  // 0.5 s at 44100 Hz is 22050 frames of two samples.
  ASSERT_EQ(rendered.size(), 2u * 22050u);
  float before = 0, during = 0;
  for (std::size_t frame = 0; frame < 4000; ++frame) before = std::max(before, std::abs(rendered[frame * 2]));
  for (std::size_t frame = 5000; frame < 13000; ++frame) during = std::max(during, std::abs(rendered[frame * 2]));
  EXPECT_EQ(before, 0.0f);
  EXPECT_GT(during, 0.1f);
}

// The notes of the test synth in a stereo render: it sounds from each note-on frame
// (at its peak, a quarter of the velocity) to the frame before its note-off.
struct Sounding {
  std::size_t on, off;
  double velocity;
};
// Reads only the left channel. A note begins at the first nonzero frame after silence, and `off`
// is the first silent frame after it; off stays 0 for a note that sounds to the end, and a real
// off is never 0, since it follows its on. Two notes with no silent frame between them are heard
// as one.
std::vector<Sounding> notes_heard(const std::vector<float>& stereo) {
  std::vector<Sounding> heard;
  for (std::size_t frame = 0; frame < stereo.size() / 2; ++frame) {
    const bool sounding = stereo[frame * 2] != 0.0f;
    if (sounding && (heard.empty() || heard.back().off != 0)) {
      // Dividing the first sample by 0.25 gives back the velocity, since the synth starts each
      // note at a quarter of it.
      heard.push_back({frame, 0, stereo[frame * 2] / 0.25});
    } else if (!sounding && !heard.empty() && heard.back().off == 0) {
      heard.back().off = frame;
    }
  }
  return heard;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// At 480 ticks a quarter and 120 bpm, 240 ticks are 0.25 s, frame 12000 at 48000 Hz. The note-on
// at tick 1200 lies past the tempo change at tick 960: 1 s plus 240 ticks at 60 bpm (0.5 s) gives
// 1.5 s, frame 72000; the note-off at tick 1440 is at 2 s, frame 96000.
TEST_F(ToolTest, RenderPlaysAMidiFileAtItsExactFramesThroughTempoChanges) {
  using namespace orvane::testing;
  // 480 ticks a quarter at 120 bpm, then 60 bpm from tick 960 (one second in).
  const auto midi = cat({header(1, 2, 480),
                         chunk("MTrk", cat({tempo(0, 500'000), tempo(960, 1'000'000),
                                            end_of_track()})),
                         chunk("MTrk", cat({{0x00, 0xF0, 0x02, 0x7E, 0xF7},
                                            {0x00, 0xFF, 0x03, 0x04, 'l', 'e', 'a', 'd'},
                                            vlq(240), {0x90, 69, 100},  // 0.25 s
                                            vlq(240), {69, 0},          // 0.5 s, running status
                                            vlq(720), {0x90, 72, 127},  // 1.5 s
                                            vlq(240), {0x80, 72, 0},    // 2 s
                                            end_of_track()}))});
  const auto path = dir_ / "song.mid";
  write_file(path, midi);
  const auto output = dir_ / "out.wav";
  const auto result = run("render " + kInstruments + " " + output.string() + " --midi " +
                              path.string() + " --id org.orvane.test.synth --block 256",
                          dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  int channels = 0;
  const auto rendered = read_wav(output, channels);
  ASSERT_EQ(channels, 2);
  // The render must run one second past the last note-off at 2 s: 3 s, 144000 frames of two
  // samples.
  ASSERT_EQ(rendered.size(), 2u * (96000 + 48000));
  const auto heard = notes_heard(rendered);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].on, 12000u);
  EXPECT_EQ(heard[0].off, 24000u);
  // Velocity 100 of 127 must reach the plug-in as 100/127.
  EXPECT_NEAR(heard[0].velocity, 100.0 / 127, 1e-6);
  EXPECT_EQ(heard[1].on, 72000u);
  EXPECT_EQ(heard[1].off, 96000u);
  EXPECT_NEAR(heard[1].velocity, 1.0, 1e-6);
}

// 120 bpm and 480 ticks a quarter make a tick 0.5 / 480 s, 50 frames at 48000 Hz. With blocks of
// 4096, the 600 controller messages at frame 100 and the note-on at frame 200 all fall in the
// first block, and the note-off at frame 5000 in the second.
TEST_F(ToolTest, RenderDeliversEveryEventOfACrowdedBlockOnTime) {
  using namespace orvane::testing;
  // 600 controller messages at frame 100 (more than a block carries), a note at 200 to
  // 5000: 50 frames a tick at 480 ticks a quarter and 120 bpm.
  Bytes track = cat({vlq(2), {0xB0, 1, 0}});
  // Each further message has delta 0 and running status; the value i % 128 keeps it a data byte
  // below 128.
  for (int i = 1; i < 600; ++i) track = cat({track, {0x00, 1, static_cast<std::uint8_t>(i % 128)}});
  // Delta 2 after tick 2 puts the note-on at tick 4, frame 200; delta 96 puts the note-off at tick
  // 100, frame 5000.
  track = cat({track, vlq(2), {0x90, 60, 127}, vlq(96), {0x80, 60, 0}, end_of_track()});
  const auto path = dir_ / "crowded.mid";
  write_file(path, cat({header(0, 1, 480), chunk("MTrk", track)}));
  const auto output = dir_ / "out.wav";
  const auto result = run("render " + kInstruments + " " + output.string() + " --midi " +
                              path.string() + " --id org.orvane.test.synth --block 4096",
                          dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  int channels = 0;
  const auto heard = notes_heard(read_wav(output, channels));
  ASSERT_EQ(heard.size(), 1u);
  // A note-on pushed back by the crowd of events would start later than frame 200.
  EXPECT_EQ(heard[0].on, 200u);
  EXPECT_EQ(heard[0].off, 5000u);
}

TEST_F(ToolTest, RenderWritesThroughALinkAndRefusesToReplaceAFifo) {
  const auto input = dir_ / "in.wav";
  const auto signal = test_signal(1000, 1);
  write_wav(input, signal, 1);
  fs::create_directories(dir_ / "real");
  // Each pass rebuilds out.wav as a relative link into real/, once with no target and once with an
  // old file as the target.
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const auto link = dir_ / "out.wav";
    fs::remove(link);
    fs::remove(dir_ / "real" / "target.wav");
    if (!dangling) std::ofstream(dir_ / "real" / "target.wav") << "old";
    // The relative target resolves from the link's own folder, dir_.
    fs::create_symlink("real/target.wav", link);
    const auto result = run("render orvane-mock " + link.string() + " -i " + input.string(), dir_);
    ASSERT_EQ(result.status, 0) << result.err;
    // The link must survive as a link, and its target must hold exactly the input samples.
    EXPECT_TRUE(fs::is_symlink(link));
    int channels = 0;
    EXPECT_EQ(read_wav(dir_ / "real" / "target.wav", channels), signal);
    // A single entry in real/ means no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
  }

  const auto fifo = dir_ / "out.fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto result = run("render orvane-mock " + fifo.string() + " -i " + input.string(), dir_);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("is not a regular file"), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // The fifo is left in place rather than replaced.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The tool started on its own, its output and errors dropped.
pid_t start_tool(const std::vector<std::string>& args) {
  // argv points into kTool and the caller's strings, which stay alive in the child until execv.
  std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A failed fork returns -1, which callers catch with ASSERT_GT(pid, 0); a failed exec ends the
  // child with 127 through _exit, so none of the parent's cleanup runs in it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);  // a test runner may have started us ignoring it
    // Only stdout and stderr go to /dev/null; stdin stays shared with the test.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to a minute for `path` to hold something.
bool wait_for_file(const std::string& path) {
  // 6000 tries 10 ms apart make about a minute.
  for (int i = 0; i < 6000; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ToolTest, AnInterruptedRenderLeavesNoTemporaryFile) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const auto output = dir_ / "long.wav";
    // A day at 1 kHz in short blocks: minutes of work, stopped as soon as it writes.
    const pid_t pid = start_tool({"render", "orvane-mock", output.string(), "--length", "86400",
                                  "--rate", "1000", "--block", "64"});
    ASSERT_GT(pid, 0);
    // While rendering, the tool writes to "<output>.part-<pid>", so the name follows from the
    // child's pid.
    const auto temporary = output.string() + ".part-" + std::to_string(pid);
    // Waiting for bytes in the temporary file makes the signal arrive mid-render, not before the
    // tool has set anything up.
    const bool writing = wait_for_file(temporary);
    ::kill(pid, signal);
    int status = 0;
    // The child is reaped before ASSERT_TRUE(writing), so a tool that never wrote is still killed
    // and waited for, not left running.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(writing);
    // The tool must end by the signal itself, not by a normal exit, so whoever started it sees the
    // interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(output));
  }
}

// SIGKILL cannot be caught, so nothing in the tool runs after it; the shared memory files whose
// names start with its pid must still be gone.
TEST_F(ToolTest, AKilledRenderLeavesNoSharedMemoryFile) {
  const auto output = dir_ / "long.wav";
  const pid_t pid = start_tool({"render", "orvane-mock", output.string(), "--length", "86400",
                                "--rate", "1000", "--block", "64"});
  ASSERT_GT(pid, 0);
  // Writing, the tool has prepared its instance: the helper has mapped every file.
  const bool writing = wait_for_file(output.string() + ".part-" + std::to_string(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(writing);
  const std::string prefix = "orvane-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(prefix)) << name;
    // Stray files are removed after being reported, so they do not pile up in /dev/shm across
    // runs.
    if (name.starts_with(prefix)) fs::remove(entry.path());
  }
}

// Every case must exit non-zero with its message as the only stderr line and leave the out folder
// empty: no output file and no temporary file.
TEST_F(ToolTest, BadRenderInputFailsWithOneLineAndLeavesNoFile) {
  const auto input = dir_ / "in.wav";
  write_wav(input, test_signal(100, 1), 1);
  std::ofstream(dir_ / "text.wav") << "not audio at all";
  const std::string out = (dir_ / "out" / "result.wav").string();
  fs::create_directories(dir_ / "out");
  const std::string in = " -i " + input.string();
  // The explicit length 22 keeps the zero bytes inside the literal; the track chunk declares more
  // bytes than follow it.
  std::ofstream(dir_ / "cut.mid") << std::string("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\1\0", 22);
  std::ofstream(dir_ / "empty.state").flush();
  std::ofstream(dir_ / "huge.state").flush();
  // 300u << 20 is 314572800 bytes, 300 MiB.
  fs::resize_file(dir_ / "huge.state", 300u << 20);  // sparse: nothing is written
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"orvane-mock " + out + " -i " + (dir_ / "missing.wav").string(), "no such input file"},
      {"orvane-mock " + out + " -i " + (dir_ / "text.wav").string(), "cannot read"},
      {"orvane-mock " + out + in + " --set 42=0.5", "unknown parameter id: 42"},
      {"orvane-mock " + out + in + " --set 0=7", "takes values from 0 to 1"},
      {(kMisbehaving / "crash.clap").string() + " " + out + in, "crashed"},
      {(dir_ / "nothing.clap").string() + " " + out + in, "no such plug-in file"},
      {"orvane-mock " + (dir_ / "out" / "result.xyz").string() + in, "unknown output format"},
      {"orvane-mock " + out + " --midi " + (dir_ / "missing.mid").string(), "cannot read"},
      {"orvane-mock " + out + " --midi " + (dir_ / "cut.mid").string(), "truncated"},
      {"orvane-mock " + out + " --midi " + dir_.string(), "not a regular file"},
      {"orvane-mock " + out + in + " --state " + dir_.string(), "not a regular file"},
      {"orvane-mock " + out + in + " --state /dev/zero", "/dev/zero is not a regular file"},
      {"orvane-mock " + out + in + " --state " + (dir_ / "empty.state").string(), "is empty"},
      {"orvane-mock " + out + in + " --state " + (dir_ / "huge.state").string(),
       "larger than a state file can be here"},
      {"orvane-mock " + out + in + " --state " + (dir_ / "missing.state").string(), "cannot read"},
      // Times beyond a day would overflow a frame count.
      {"orvane-mock " + out + " --note 60:1e300:1", "ends more than a day in"},
      {"orvane-mock " + out + " --note 60:0:1e300", "ends more than a day in"},
      {"orvane-mock " + out + " --length 1e300", "at most a day"},
      // The Crash switch ends the helper while it processes.
      {"orvane-mock " + out + in + " --set 98=1", "processing"},
  };
  for (const auto& c : cases) {
    const auto result = run("render " + c.args, dir_);
    EXPECT_NE(result.status, 0) << c.args;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.args << "\n" << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << c.args;
  }
}

// --- plot ---

// The rows of a CSV file with a header line, as numbers.
std::vector<std::vector<double>> read_csv(const fs::path& path) {
  // The header line is skipped; a cell that is not a number makes stod throw, which fails the
  // test.
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(file, line)) {
    std::vector<double> row;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::stod(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every row of a response CSV: both channels at `db` with the phase `phase(hz)`.
void expect_response(const fs::path& csv, double db, double (*phase)(double hz)) {
  // Each row holds the frequency, then the magnitude in dB and the phase in degrees of channel 0,
  // then those of channel 1.
  const auto rows = read_csv(csv);
  ASSERT_GT(rows.size(), 300u);
  EXPECT_LT(rows.front()[0], 25.0);
  EXPECT_GT(rows.back()[0], 20000.0);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    for (int channel : {0, 1}) {
      ASSERT_NEAR(row[1 + 2 * channel], db, 0.01) << row[0] << " Hz";
      // remainder maps the difference into -180 to 180, so phases that differ by whole turns, such
      // as 359.995 and -0.005, compare equal.
      ASSERT_NEAR(std::remainder(row[2 + 2 * channel] - phase(row[0]), 360.0), 0.0, 0.01)
          << row[0] << " Hz";
    }
  }
}

TEST_F(ToolTest, PlotOfTheMockGainAtAQuarterIsFlatAtMinusSixDecibels) {
  for (const char* signal : {"impulse", "sweep"}) {
    SCOPED_TRACE(signal);
    const auto svg = dir_ / "gain.svg", png = dir_ / "gain.png", csv = dir_ / "gain.csv";
    const auto result = run("plot orvane-mock " + svg.string() + " " + png.string() + " " +
                                csv.string() + " --set 0=0.25 --signal " + signal,
                            dir_);
    ASSERT_EQ(result.status, 0) << result.err;
    // A factor of 0.5 is 20 × log10(0.5) = -6.0206 dB at every frequency with zero phase, for the
    // impulse and the sweep alike.
    expect_response(csv, -6.0206, [](double) { return 0.0; });

    // XML_PARSE_NONET keeps libxml from fetching anything over the network while parsing.
    xmlDocPtr doc = xmlReadFile(svg.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "svg");
    xmlFreeDoc(doc);
    std::ifstream svg_file(svg);
    const std::string text((std::istreambuf_iterator<char>(svg_file)), {});
    for (const char* shown : {">Mock Gain", "48000 Hz", "Gain 0.50x", "Magnitude", "Phase"}) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    }

    std::ifstream png_file(png, std::ios::binary);
    char signature[8] = {};
    png_file.read(signature, 8);
    // The eight-byte PNG file signature; cairo must then also decode the file, 1200 pixels wide.
    EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 1200);
    cairo_surface_destroy(image);
  }
}

TEST_F(ToolTest, PlotRemovesARealDelayUnlessAskedToKeepIt) {
  // The test delay holds its output back by its Latency parameter: 0.5 of 64 samples.
  const auto csv = dir_ / "delay.csv";
  const std::string args = "plot " + kInstruments + " " + csv.string() +
                           " --id org.orvane.test.delay --set Gain=0.125 --set Latency=0.5";
  auto result = run(args, dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  // With the delay removed, the response is flat with zero phase.
  expect_response(csv, -6.0206, [](double) { return 0.0; });
  result = run(args + " --no-compensate", dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  // Kept, 32 samples at 48000 Hz turn the phase by -360 × f × 32 / 48000 degrees: -360, one full
  // turn, at 1500 Hz.
  expect_response(csv, -6.0206, [](double hz) { return -360.0 * hz * 32 / 48000; });
}

TEST_F(ToolTest, PlotOfAnInstrumentShowsTheWaveformOfItsNotes) {
  const auto csv = dir_ / "synth.csv", svg = dir_ / "synth.svg";
  const auto result = run("plot " + kInstruments + " " + csv.string() + " " + svg.string() +
                              " --id org.orvane.test.synth --note 69:0.1:0.2 --length 0.5",
                          dir_);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rows = read_csv(csv);
  // 0.5 s at 48000 Hz is 24000 rows.
  ASSERT_EQ(rows.size(), 24000u);
  // The synth starts each note at its peak, a quarter of the velocity.
  for (std::size_t frame = 0; frame < 4800; ++frame) ASSERT_EQ(rows[frame][1], 0.0) << frame;
  // The first frame of the note, 0.1 s, is frame 4800 and holds the peak: a quarter of velocity
  // 0.8.
  EXPECT_NEAR(rows[4800][1], 0.25 * 0.8, 1e-6);
  EXPECT_NE(rows[14399][1], 0.0);
  // The note lasts 0.2 s, 9600 frames, so frame 14399 is its last and frame 14400 (0.3 s) is
  // silent.
  EXPECT_EQ(rows[14400][1], 0.0);
  std::ifstream svg_file(svg);
  const std::string text((std::istreambuf_iterator<char>(svg_file)), {});
  EXPECT_NE(text.find("Waveform: key 69 at 0.1 s"), std::string::npos);
}

TEST_F(ToolTest, BadPlotInputFailsWithOneLineAndLeavesNoFile) {
  fs::create_directories(dir_ / "out");
  const std::string good = " " + (dir_ / "out" / "good.svg").string();
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {(dir_ / "nothing.clap").string() + good, "no such plug-in file"},
      {"orvane-mock" + good + " --id Nothing", "holds no plug-in named Nothing"},
      {"orvane-mock" + good + " --set Drive=0.5", "unknown parameter id: Drive"},
      {"orvane-mock" + good + " " + (dir_ / "missing" / "plot.png").string(), "cannot write"},
      {"orvane-mock" + good + " " + (dir_ / "out" / "plot.gif").string(), "unknown picture format"},
      {"orvane-mock" + good + " --note 200:0:1", "bad note"},
      {"orvane-mock" + good + " --state " + dir_.string(), "not a regular file"},
      {kInstruments + good + " --id org.orvane.test.not-finite",
       "the plug-in's output is not finite (NaN or infinity at 0 s)"},
      // The Crash switch ends the helper while it processes.
      {"orvane-mock" + good + " --set 98=1", "processing"},
  };
  for (const auto& c : cases) {
    const auto result = run("plot " + c.args, dir_);
    EXPECT_NE(result.status, 0) << c.args;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.args << "\n" << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // The good.svg named first must stay unwritten too, even where only a later output, such as a
    // picture in a missing folder, is at fault.
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << c.args;
  }
}

// --- info ---

TEST_F(ToolTest, InfoListsParametersWithTheirTexts) {
  const auto mock = run("info orvane-mock --json", dir_);
  ASSERT_EQ(mock.status, 0) << mock.err;
  EXPECT_NE(mock.out.find("\"name\":\"Mock Gain\""), std::string::npos) << mock.out;
  EXPECT_NE(mock.out.find("\"name\":\"Gain\""), std::string::npos);
  EXPECT_NE(mock.out.find("\"text\":\"1.00x\""), std::string::npos);
  // The mock reports no latency and has an editor.
  EXPECT_NE(mock.out.find("\"latency\":0,\"editor\":true"), std::string::npos);

  const std::string debian = "/usr/lib/vst/3BandEQ-vst.so";
  // The installed plug-in is checked after the mock, so a skip here still keeps the mock checks
  // above.
  if (!fs::exists(debian)) GTEST_SKIP() << debian << " is not installed";
  const auto eq = run("info " + debian, dir_);
  ASSERT_EQ(eq.status, 0) << eq.err;
  EXPECT_NE(eq.out.find("name:       3 Band EQ"), std::string::npos) << eq.out;
  for (const char* name : {"Low", "Mid", "High", "Master", "Low-Mid Freq", "Mid-High Freq"}) {
    EXPECT_NE(eq.out.find(std::string(" ") + name + " "), std::string::npos) << name;
  }
  // Frequencies are printed with six decimals and their unit.
  EXPECT_NE(eq.out.find("220.000000 Hz"), std::string::npos) << eq.out;
}

}  // namespace
