#pragma once
// What the tool's commands share: failures reported as one line, output files that
// appear only once complete, number options and a progress bar.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wire/error.h"

namespace orvane::tool {

/// A command's failure: the message is printed as one line and the tool exits 1.
struct Failure {
  std::string message;
};

/// Prints "orvane-bridge: <message>" on standard error.
void print_error(const std::string& message);

/// The value of `result`, or a Failure saying `what` failed and why.
template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) throw Failure{what + ": " + result.error().chain()};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// A whole decimal number spelled by `text`, or a Failure naming `what`.
[[nodiscard]] double parse_number(std::string_view text, const std::string& what);

/// The sample frame nearest to `seconds` at `rate`: notes from the command line and
/// from MIDI files meet the blocks at the same frames.
[[nodiscard]] std::int64_t frame_at(double seconds, double rate);

/// The bytes of the regular file at `path`, at most `limit` of them. Anything else is
/// refused before a byte is read: a folder, a device or a FIFO (which may never end),
/// or a larger file, `what` naming the kind of file in that message ("a MIDI file").
/// Any thread.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_regular_file(const std::string& path,
                                                                  std::size_t limit,
                                                                  std::string_view what);

/// The extension of `path`, lower-cased, with its dot (".wav"); empty when it has none.
[[nodiscard]] std::string lower_extension(std::string_view path);

/// An output file written under a temporary name beside its target and renamed over
/// it only by `commit`, so a failure never leaves a partial file behind: the
/// destructor removes an uncommitted one, and so does SIGINT or SIGTERM once
/// `remove_temporaries_on_signals` ran. A target that is a symbolic link is written
/// through it; one that exists as anything but a regular file (a FIFO, a device) is
/// refused rather than replaced.
class TempOutput {
 public:
  /// Creates the temporary file; a Failure names `path` when it cannot. Main thread.
  explicit TempOutput(std::string path);
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::FILE* file() const { return file_; }
  /// Writes all of `bytes`, or fails naming the target.
  void write(std::string_view bytes);
  /// Flushes and closes the file and renames it over the target.
  void commit();

 private:
  std::string path_;
  std::string target_;  // where the file goes: `path_` with its links followed
  std::string temporary_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

/// Makes SIGINT and SIGTERM remove every uncommitted TempOutput before they end the
/// tool (a signal the tool was started ignoring stays ignored). Call once, first.
void remove_temporaries_on_signals();

/// A progress bar on a terminal (standard error), nothing otherwise.
class Progress {
 public:
  explicit Progress(bool enabled);
  void show(std::size_t done, std::size_t total, std::string_view label);
  void finish();

 private:
  bool enabled_;
};

}  // namespace orvane::tool
