/*
 * Shared helpers for the tool's commands: one-line error output, strict number parsing, bounded
 * reads of regular files, output files that appear only when committed, and a terminal progress
 * bar. A TempOutput resolves links on its target and creates a uniquely named temporary file
 * beside it. It registers that file's path in a fixed table of atomic slots, and renames the file
 * over the target only in commit. Its destructor unlinks an uncommitted file and clears the slot.
 * The handler installed by remove_temporaries_on_signals walks the same table, so a path stays
 * registered only while its string lives.
 */
#include "tool/common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "wire/text.h"

namespace orvane::tool {

void print_error(const std::string& message) {
  std::fprintf(stderr, "orvane-bridge: %s\n", message.c_str());
}

// std::from_chars parses without a locale and accepts "inf" and "nan", so isfinite rejects those.
// The end check rejects trailing text: "1.5x" stops at 'x' and throws "bad <what>: 1.5x". A
// leading space or '+' fails outright.
double parse_number(std::string_view text, const std::string& what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    throw Failure{"bad " + what + ": " + std::string(text)};
  }
  return value;
}

std::int64_t frame_at(double seconds, double rate) {
  // The product is passed to round_nearest, so 0.5 s at 48000 gives frame 24000 on every path that
  // converts a time.
  return round_nearest(seconds * rate);
}

Result<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::size_t limit,
                                                    std::string_view what) {
  // Non-blocking, so opening a FIFO does not wait for a writer before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer, and fstat below then refuses the
  // FIFO.
  if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  // From here on, every return closes the descriptor through this object's destructor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  // The type and size are checked on the descriptor already open, so they describe the same file
  // that is read.
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  // The size is checked before the buffer is allocated. The limit is shown in whole MiB, so a
  // limit under 1 MiB prints as 0.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(path + " is larger than " + std::string(what) + " can be here (" +
                std::to_string(limit / (1024 * 1024)) + " MiB)");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  // Short reads continue and EINTR retries, so the loop stops only when it has the size fstat
  // gave, at end of file, or on an error.
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank after fstat, read returned 0 early, and this keeps only the bytes actually
  // read.
  bytes.resize(got);
  return bytes;
}

std::string lower_extension(std::string_view path) {
  const auto extension = path_extension(path);
  // The dot is added only when there is an extension, so a path without one gives "" rather than
  // ".".
  return extension.empty() ? std::string() : "." + ascii_lower(extension);
}

namespace {

// The temporary files a signal removes: paths owned by live TempOutputs, read by the
// handler, so only lock-free atomics and unlink.
constexpr std::size_t kMaxTemporaries = 64;
// A null slot is free. Each other slot points at the c_str of a live TempOutput's temporary path.
std::atomic<const char*> TEMPORARIES[kMaxTemporaries];
static_assert(std::atomic<const char*>::is_always_lock_free, "read in a signal handler");

extern "C" void remove_temporaries(int signal) {
  for (auto& slot : TEMPORARIES) {
    if (const char* path = slot.load()) ::unlink(path);
  }
  // The handler was reset on entry: the signal, pending until this returns, now ends
  // the tool as it would have.
  ::raise(signal);
}

// This claims the first free slot by compare-exchange from null. When all 64 slots are taken, the
// path is not registered, and a signal leaves that file behind.
void watch_temporary(const char* path) {
  for (auto& slot : TEMPORARIES) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path)) return;
  }
}

// The match is on the pointer, not the text, so the caller must pass the same c_str pointer it
// registered.
void forget_temporary(const char* path) {
  for (auto& slot : TEMPORARIES) {
    const char* expected = path;
    if (slot.compare_exchange_strong(expected, nullptr)) return;
  }
}

// `path` with every symbolic link on its last component followed; a dangling link
// gives the path it points to.
std::string follow_links(const std::string& path) {
  // At most 40 links are followed before failing with ELOOP.
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that does not exist is not a symlink, so it is returned as it is. This is how a
    // dangling link yields its target.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at;
    const auto target = std::filesystem::read_symlink(at, ec);
    if (ec) throw Failure{"cannot write " + path + ": " + ec.message()};
    // A relative target is resolved against the link's folder: /out/a.wav pointing to ../mix/b.wav
    // gives /out/../mix/b.wav.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  throw Failure{"cannot write " + path + ": " + std::strerror(ELOOP)};
}

}  // namespace

void remove_temporaries_on_signals() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal that cannot be queried, or that was inherited as ignored, keeps its current
    // disposition.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries;
    // SA_RESETHAND runs the handler once and restores the default action, which the handler's
    // raise then triggers.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

// path_ is declared before target_, so it is already initialized from the moved string when
// follow_links reads it.
TempOutput::TempOutput(std::string path) : path_(std::move(path)), target_(follow_links(path_)) {
  struct stat existing {};
  // stat follows links. A target that does not exist yet is accepted, and one that exists but is
  // not a regular file is refused.
  if (::stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    throw Failure{"cannot write " + path_ + ": it is not a regular file, and is not replaced"};
  }
  // The temporary file sits in the target's folder so that the rename stays within one file
  // system. The pid keeps concurrent runs apart.
  temporary_ = target_ + ".part-" + std::to_string(::getpid());
  // With "x", fopen fails if the name already exists, so a leftover file is never reused or
  // truncated.
  file_ = std::fopen(temporary_.c_str(), "wbx");
  if (!file_) throw Failure{"cannot write " + path_ + ": " + std::strerror(errno)};
  watch_temporary(temporary_.c_str());
}

// The slot is cleared last, so the path stays registered until the file is gone.
TempOutput::~TempOutput() {
  if (file_) std::fclose(file_);
  if (!committed_) ::unlink(temporary_.c_str());
  forget_temporary(temporary_.c_str());
}

void TempOutput::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw Failure{"writing " + path_ + ": " + std::strerror(errno)};
  }
}

void TempOutput::commit() {
  // errno is saved right after the flush and fsync, because fclose may change it. The error
  // reported is the first one that occurred.
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  const int error = errno;
  const bool closed = std::fclose(file_) == 0;
  // Nulling file_ stops the destructor from closing it again. If commit throws, committed_ stays
  // false and the destructor removes the temporary file.
  file_ = nullptr;
  if (!flushed || !closed) {
    throw Failure{"writing " + path_ + ": " + std::strerror(flushed ? errno : error)};
  }
  std::error_code ec;
  // rename replaces the target in one step, so readers see either the old file or the complete new
  // one.
  std::filesystem::rename(temporary_, target_, ec);
  if (ec) throw Failure{"writing " + path_ + ": " + ec.message()};
  committed_ = true;
}

// Disabled unless standard error is a terminal, so redirected output never gets bar characters.
Progress::Progress(bool enabled) : enabled_(enabled && ::isatty(STDERR_FILENO)) {}

void Progress::show(std::size_t done, std::size_t total, std::string_view label) {
  if (!enabled_ || total == 0) return;
  constexpr int kWidth = 30;
  // done is clamped to total. For example, 7 of 20 gives 30*7/20 = 10 '#' followed by 20 spaces.
  const int filled = static_cast<int>(kWidth * std::min(done, total) / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, ' ');
  std::string name(label.substr(0, 40));
  // The leading carriage return makes each call overwrite the previous bar on the same line.
  std::fprintf(stderr, "\r[%s] %zu/%zu %-40s", bar.c_str(), done, total, name.c_str());
  std::fflush(stderr);
}

void Progress::finish() {
  // Overwrites the bar with 80 spaces and returns to column 0, so the next line starts clean.
  if (enabled_) std::fprintf(stderr, "\r%*s\r", 80, "");
}

}  // namespace orvane::tool
