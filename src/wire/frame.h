#pragma once
// Frames on the link: a 4-byte little-endian body length, then the JSON body. Works
// over a connected socket or any other file descriptor; partial reads and writes
// are continued and interrupted ones retried. The codec holds no state: one reader
// thread and one writer thread may share a connection, two writers may not.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wire/protocol.h"
#include "wire/error.h"

namespace orvane::bridge {

/// The largest body a frame may carry (512 MiB); one byte more is "frame too large".
inline constexpr std::uint32_t kMaxFrameLength = 0x20000000;
/// Bytes of the length prefix.
inline constexpr std::size_t kFramePrefix = 4;

/// Writes all of `data`, continuing partial writes and retrying interrupted ones.
/// Never raises SIGPIPE on a socket. Any thread.
[[nodiscard]] Result<void> write_all(int fd, std::string_view data);

/// Reads exactly `size` bytes; the stream ending first is an `UnexpectedEof` error.
/// Any thread.
[[nodiscard]] Result<void> read_exact(int fd, char* data, std::size_t size);

/// Sends `buffer` as one frame: its first `kFramePrefix` bytes are room for the
/// prefix, which is filled in here, and the rest is the body. One write of one
/// buffer. A body over the limit is "frame too large" and nothing is sent.
[[nodiscard]] Result<void> send_frame(int fd, std::string& buffer);

/// Encodes `message` into a buffer for `send_frame`: room for the prefix, then the
/// body. The body may be over the limit; `body_length` tells. Any thread.
template <class Message>
[[nodiscard]] Result<std::string> encode_frame(const Message& message) {
  std::string buffer;
  buffer.reserve(128);
  buffer.append(kFramePrefix, '\0');
  if (auto encoded = encode_message(buffer, message); !encoded) {
    return fail(Error(encoded.error().chain(), ErrorKind::InvalidInput));
  }
  return buffer;
}

/// The body length of a buffer made by `encode_frame`.
[[nodiscard]] inline std::size_t body_length(const std::string& buffer) {
  return buffer.size() - kFramePrefix;
}

/// Encodes `message` and sends it as one frame. Any thread (one writer per fd).
template <class Message>
[[nodiscard]] Result<void> write_frame(int fd, const Message& message) {
  std::string buffer = ORVANE_TRY(encode_frame(message));
  return send_frame(fd, buffer);
}

/// Reads one frame's body. A length over the limit fails with "frame too large"
/// before any body byte is read (the stream is then out of step). The body is
/// allocated once, at the announced size. Any thread.
[[nodiscard]] Result<std::string> read_frame_body(int fd);

/// Reads one frame and decodes it as `Message`. A body that does not decode has been
/// consumed; the error is the reader's message (`InvalidData`). Any thread.
template <class Message>
[[nodiscard]] Result<Message> read_frame(int fd) {
  const std::string body = ORVANE_TRY(read_frame_body(fd));
  return decode_message<Message>(body);
}

/// Reads frames from one connection with as few system calls as the stream allows: one
/// read usually brings a whole small frame, prefix and body together, and whatever
/// arrived beyond it waits here for the next call. A body larger than the buffer is
/// read straight into its own allocation. Bytes it has taken from the connection are
/// only ever seen through it, so a connection has one reader. One thread at a time.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  /// Reads one frame's body; the same errors as `read_frame_body`. After an error the
  /// stream is out of step and the reader is not to be used again.
  [[nodiscard]] Result<std::string> body();

  /// Reads one frame and decodes it as `Message`, like `read_frame`.
  template <class Message>
  [[nodiscard]] Result<Message> next() {
    const std::string body = ORVANE_TRY(this->body());
    return decode_message<Message>(body);
  }

  /// Bytes already read from the connection and not yet handed out.
  [[nodiscard]] std::size_t buffered() const { return end_ - begin_; }

 private:
  static constexpr std::size_t kBufferSize = 16 * 1024;

  /// Reads whatever the connection has (at least one byte) into the buffer.
  [[nodiscard]] Result<void> fill();

  int fd_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace orvane::bridge
