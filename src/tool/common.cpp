#include "tool/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "lib/text.h"

namespace orvane::tool {

void print_error(const std::string& message) {
  std::fprintf(stderr, "orvane-bridge: %s\n", message.c_str());
}

double parse_number(std::string_view text, const std::string& what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    throw Failure{"bad " + what + ": " + std::string(text)};
  }
  return value;
}

std::int64_t frame_at(double seconds, double rate) {
  return round_nearest(seconds * rate);
}

Result<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::size_t limit,
                                                   std::string_view what) {
  // Non-blocking, so opening a FIFO does not wait for a writer before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail(path + " is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(path + " is larger than " + std::string(what) + " can be here (" +
                std::to_string(limit / (1024 * 1024)) + " MiB)");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string lower_extension(std::string_view path) {
  const auto extension = path_extension(path);
  return extension.empty() ? std::string() : "." + ascii_lower(extension);
}

TempOutput::TempOutput(std::string path) : path_(std::move(path)) {
  temporary_ = path_ + ".part-" + std::to_string(::getpid());
  file_ = std::fopen(temporary_.c_str(), "wbx");
  if (!file_) throw Failure{"cannot write " + path_ + ": " + std::strerror(errno)};
}

TempOutput::~TempOutput() {
  if (file_) std::fclose(file_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void TempOutput::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw Failure{"writing " + path_ + ": " + std::strerror(errno)};
  }
}

void TempOutput::commit() {
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  const int error = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    throw Failure{"writing " + path_ + ": " + std::strerror(flushed ? errno : error)};
  }
  std::error_code ec;
  std::filesystem::rename(temporary_, path_, ec);
  if (ec) throw Failure{"writing " + path_ + ": " + ec.message()};
  committed_ = true;
}

Progress::Progress(bool enabled) : enabled_(enabled && ::isatty(STDERR_FILENO)) {}

void Progress::show(std::size_t done, std::size_t total, std::string_view label) {
  if (!enabled_ || total == 0) return;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(kWidth * std::min(done, total) / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, ' ');
  std::string name(label.substr(0, 40));
  std::fprintf(stderr, "\r[%s] %zu/%zu %-40s", bar.c_str(), done, total, name.c_str());
  std::fflush(stderr);
}

void Progress::finish() {
  if (enabled_) std::fprintf(stderr, "\r%*s\r", 80, "");
}

}  // namespace orvane::tool
