#include "wire/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wire/huge_pages.h"

namespace orvane::bridge {

Result<void> write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    // send() keeps a closed peer from killing the process with SIGPIPE; other
    // descriptors (pipes, files) fall back to write().
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) socket = false;
    if (!socket) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to write whole buffer", ErrorKind::Os);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to fill whole buffer", ErrorKind::UnexpectedEof);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> send_frame(int fd, std::string& buffer) {
  const std::size_t length = buffer.size() - kFramePrefix;
  if (length > kMaxFrameLength) return fail("frame too large", ErrorKind::InvalidInput);
  for (std::size_t i = 0; i < kFramePrefix; ++i) {
    buffer[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return write_all(fd, buffer);
}

namespace {

std::uint32_t prefix_length(const char* bytes) {
  const auto* prefix = reinterpret_cast<const unsigned char*>(bytes);
  return std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
         std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
}

}  // namespace

Result<std::string> read_frame_body(int fd) {
  char prefix[kFramePrefix];
  ORVANE_TRY_VOID(read_exact(fd, prefix, sizeof prefix));
  const std::uint32_t length = prefix_length(prefix);
  if (length > kMaxFrameLength) return fail("frame too large", ErrorKind::InvalidData);
  // One allocation at the announced size, filled straight from the stream; pages
  // that never receive data are never touched.
  std::string body;
  body.reserve(length);
  platform::advise_huge_pages(body.data(), length);
  Result<void> status;
  // The size handed to the callback is not trusted: some standard libraries pass the
  // grown capacity there instead of the requested length.
  body.resize_and_overwrite(length, [&](char* data, std::size_t) {
    status = read_exact(fd, data, length);
    return status ? std::size_t{length} : 0;
  });
  if (!status) return fail(std::move(status).error());
  return body;
}

Result<void> FrameReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == kBufferSize) {
    // Only a partial prefix can be left at the very end; it moves to the front.
    std::copy(buffer_.get() + begin_, buffer_.get() + end_, buffer_.get());
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get() + end_, kBufferSize - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to fill whole buffer", ErrorKind::UnexpectedEof);
    end_ += static_cast<std::size_t>(n);
    return {};
  }
}

Result<std::string> FrameReader::body() {
  while (buffered() < kFramePrefix) ORVANE_TRY_VOID(fill());
  const std::uint32_t length = prefix_length(buffer_.get() + begin_);
  if (length > kMaxFrameLength) return fail("frame too large", ErrorKind::InvalidData);
  begin_ += kFramePrefix;
  // A body that fits is gathered in the buffer and copied out once.
  if (length <= kBufferSize) {
    if (length > kBufferSize - begin_) {
      std::copy(buffer_.get() + begin_, buffer_.get() + end_, buffer_.get());
      end_ -= begin_;
      begin_ = 0;
    }
    while (buffered() < length) ORVANE_TRY_VOID(fill());
    std::string body(buffer_.get() + begin_, length);
    begin_ += length;
    return body;
  }
  // A large body: what already arrived, then the rest straight from the connection.
  const std::size_t have = std::min<std::size_t>(buffered(), length);
  std::string body;
  body.reserve(length);
  platform::advise_huge_pages(body.data(), length);
  Result<void> status;
  body.resize_and_overwrite(length, [&](char* data, std::size_t) {
    std::copy(buffer_.get() + begin_, buffer_.get() + begin_ + have, data);
    status = read_exact(fd_, data + have, length - have);
    return status ? std::size_t{length} : 0;
  });
  begin_ += have;
  if (!status) return fail(std::move(status).error());
  return body;
}

}  // namespace orvane::bridge
