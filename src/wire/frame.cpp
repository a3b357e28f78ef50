#include "wire/frame.h"

#include <sys/socket.h>
#include <unistd.h>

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

Result<std::string> read_frame_body(int fd) {
  unsigned char prefix[kFramePrefix];
  ORVANE_TRY_VOID(read_exact(fd, reinterpret_cast<char*>(prefix), sizeof prefix));
  const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                               std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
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

}  // namespace orvane::bridge
