/*
 * Tests length-prefixed framing over socket pairs and pipes. Each frame is a four-byte
 * little-endian length followed by a JSON body, read back either one frame per call or through the
 * buffered FrameReader. The cases cover short reads, peers closing mid-frame, the size limit
 * checked before the body, undecodable bodies consumed whole so the next frame stays aligned, and
 * EPIPE on writes to a closed peer. FdPair owns both descriptors, and close_b lets a test end the
 * stream early.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace orvane::bridge {
namespace {

// Two connected descriptors: a socket pair or a pipe (read end first).
struct FdPair {
  // -1 marks a descriptor that is closed or was never opened, and the destructor skips it.
  int a = -1;
  int b = -1;
  static FdPair sockets() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
  }
  static FdPair pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return {fds[0], fds[1]};
  }
  // Closing the write end gives the reader end of stream. Resetting b keeps the destructor from
  // closing the same number again.
  void close_b() {
    if (b >= 0) ::close(b);
    b = -1;
  }
  ~FdPair() {
    if (a >= 0) ::close(a);
    close_b();
  }
};

// Low byte first. Example: 300 (0x12c) gives the bytes 0x2c, 0x01, 0, 0.
std::string prefix(std::uint32_t length) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(length >> (8 * i));
  return p;
}

std::string frame_bytes(std::string_view body) {
  return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// An ASSERT failure here returns only from this helper, not from the calling test.
void write_raw(int fd, std::string_view bytes) {
  ASSERT_TRUE(write_all(fd, bytes));
}

// Three message types share one stream. read_frame_body returns the raw body, here the bare string
// "Ok" for the unit response.
TEST(Frame, MessagesCrossSocketsAndPipes) {
  for (const bool use_pipe : {false, true}) {
    FdPair pair = use_pipe ? FdPair::pipe() : FdPair::sockets();
    const int reader = pair.a;
    const int writer = pair.b;
    ASSERT_TRUE(write_frame(writer, Command{2, request::SetValue{7, 0.25}}));
    ASSERT_TRUE(write_frame(writer, Response{response::Ok{}}));
    ASSERT_TRUE(write_frame(writer, Hello{"t", kProtocolVersion, Channel::Audio}));

    const auto command = read_frame<Command>(reader);
    ASSERT_TRUE(command) << command.error().chain();
    EXPECT_EQ(*command, (Command{2, request::SetValue{7, 0.25}}));
    const auto ok = read_frame_body(reader);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "\"Ok\"");
    const auto hello = read_frame<Hello>(reader);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->channel, Channel::Audio);
  }
}

// Closing the writer first lets one read return everything that was sent: the prefix for 14
// followed by the 14 bytes of {"Latency":64}.
TEST(Frame, TheBodyFollowsItsLittleEndianLength) {
  FdPair pair = FdPair::sockets();
  ASSERT_TRUE(write_frame(pair.b, Response{response::Latency{64}}));
  pair.close_b();
  char bytes[64];
  const ssize_t n = ::read(pair.a, bytes, sizeof bytes);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n)), frame_bytes(R"({"Latency":64})"));
}

TEST(Frame, BodiesOfEveryShortLengthReadBackExactly) {
  // Lengths around the string's in-place storage are where a library that grows the
  // buffer past the requested size would read too much.
  FdPair pair = FdPair::sockets();
  // Writes and reads run on one thread, so all 81 frames, 3564 bytes in total, must fit in the
  // socket's buffer before the reads begin.
  for (std::size_t length = 0; length <= 80; ++length) {
    std::string body(length, 'x');
    for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + i % 26);
    write_raw(pair.b, frame_bytes(body));
  }
  for (std::size_t length = 0; length <= 80; ++length) {
    const auto body = read_frame_body(pair.a);
    ASSERT_TRUE(body) << length << ": " << body.error().chain();
    ASSERT_EQ(body->size(), length);
  }
}

// A 4000-byte state sent one byte per write forces the reader to assemble both the prefix and the
// body from many short reads.
TEST(Frame, AFrameSentInOneBytePiecesArrivesWhole) {
  FdPair pair = FdPair::sockets();
  std::vector<std::uint8_t> state(4000);
  for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i * 7);
  const Command sent{5, request::LoadState{state}};
  std::thread sender([&] {
    std::string frame(4, '\0');
    ASSERT_TRUE(encode_message(frame, sent));
    // Everything after the four placeholder bytes is treated as the body, and its real length
    // replaces those four bytes.
    frame = prefix(static_cast<std::uint32_t>(frame.size() - 4)) + frame.substr(4);
    for (const char byte : frame) {
      ASSERT_TRUE(write_all(pair.b, std::string_view(&byte, 1)));
      // Yields every 512 bytes so the reader runs while the sender is still partway through the
      // frame.
      if ((&byte - frame.data()) % 512 == 0) std::this_thread::yield();
    }
  });
  const auto received = read_frame<Command>(pair.a);
  sender.join();
  ASSERT_TRUE(received) << received.error().chain();
  EXPECT_EQ(*received, sent);
}

// Whether nothing, half a prefix or half a body arrived before the close, the reader must report
// UnexpectedEof with the same message, on sockets and on pipes alike.
TEST(Frame, APeerClosingMidFrameIsAnEndOfStream) {
  const std::string body = R"({"instance":1,"request":"Idle"})";
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"mid-prefix", prefix(static_cast<std::uint32_t>(body.size())).substr(0, 2)},
      {"mid-body", frame_bytes(body).substr(0, 4 + body.size() / 2)},
  };
  for (const bool use_pipe : {false, true}) {
    for (const auto& c : cases) {
      FdPair pair = use_pipe ? FdPair::pipe() : FdPair::sockets();
      write_raw(pair.b, c.sent);
      pair.close_b();
      const auto result = read_frame<Command>(pair.a);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), ErrorKind::UnexpectedEof) << c.name;
      EXPECT_EQ(result.error().chain(), "failed to fill whole buffer");
    }
  }
}

TEST(Frame, TheLengthLimitIsCheckedBeforeTheBody) {
  FdPair pair = FdPair::sockets();
  // One byte over the limit: refused, and the byte after the prefix is still unread.
  write_raw(pair.b, prefix(kMaxFrameLength + 1) + "X");
  const auto too_large = read_frame_body(pair.a);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().chain(), "frame too large");
  EXPECT_EQ(too_large.error().kind(), ErrorKind::InvalidData);
  char next = 0;
  ASSERT_EQ(::read(pair.a, &next, 1), 1);
  EXPECT_EQ(next, 'X');

  // Exactly the limit passes the check: the read then waits for a body that never
  // comes.
  write_raw(pair.b, prefix(kMaxFrameLength) + "{}");
  pair.close_b();
  const auto at_limit = read_frame_body(pair.a);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind(), ErrorKind::UnexpectedEof);
}

// The three frames sit back to back in one pipe. Each bad body must be consumed in full, or the
// next read would start partway through a frame.
TEST(Frame, BodiesThatDoNotDecodeAreConsumedWhole) {
  FdPair pair = FdPair::pipe();
  write_raw(pair.b, prefix(0));
  // Bytes after a valid value fail, but a trailing newline counts as white space and passes.
  write_raw(pair.b, frame_bytes("\"Ok\"x"));
  write_raw(pair.b, frame_bytes("\"Ok\"\n"));
  const auto empty = read_frame<Response>(pair.a);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidData);
  const auto trailing = read_frame<Response>(pair.a);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().chain(), "trailing characters at line 1 column 5");
  const auto ok = read_frame<Response>(pair.a);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_TRUE(std::holds_alternative<response::Ok>(*ok));
}

TEST(Frame, WritingToAClosedPeerFailsWithoutASignal) {
  for (const bool use_pipe : {false, true}) {
    FdPair pair = use_pipe ? FdPair::pipe() : FdPair::sockets();
    ::close(pair.a);
    pair.a = -1;
    // A pipe raises SIGPIPE on its own; the process ignores it as a host does.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // For the socket no handler is changed, so a raised SIGPIPE would end the test process. That
    // case passes only if write_frame keeps the socket from raising it.
    if (use_pipe) ::sigaction(SIGPIPE, &ignore, &previous);
    const auto result = write_frame(pair.b, Response{response::Ok{}});
    // The earlier disposition is restored before the asserts, so a failed assert cannot leave
    // SIGPIPE ignored for later tests.
    if (use_pipe) ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code(), EPIPE);
  }
}

TEST(Frame, LargeStatesCrossASocketIntact) {
  FdPair pair = FdPair::sockets();
  // 3 MiB of state, written from a separate thread so the reader drains the socket while the write
  // is still in progress.
  std::vector<std::uint8_t> state(3 << 20);
  for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i * 131 >> 3);
  std::thread writer([&] { ASSERT_TRUE(write_frame(pair.b, Response{response::State{state}})); });
  const auto body = read_frame_body(pair.a);
  writer.join();
  ASSERT_TRUE(body);
  // Two body characters per state byte, plus the 12 bytes of {"State":""} around them.
  EXPECT_EQ(body->size(), 2 * state.size() + 12);
  const auto response = decode_message<Response>(*body);
  ASSERT_TRUE(response) << response.error().chain();
  EXPECT_EQ(std::get<response::State>(*response).state, state);
}

// The buffered reader must hand out the same bodies, in order, however the stream is
// cut: frames that share one read, bodies that straddle the buffer's end or exceed it,
// and a prefix split across reads.
TEST(FrameReader, HandsOutEveryBodyInOrderHoweverTheStreamIsCut) {
  std::vector<std::string> bodies;
  // 16 * 1024 - 4 plus its prefix fills exactly 16 * 1024 bytes. The neighbouring lengths land one
  // byte either side of that, and 100000 goes far past it.
  for (const std::size_t length :
       {0, 1, 13, 80, 4000, 16 * 1024 - 5, 16 * 1024 - 4, 16 * 1024, 16 * 1024 + 1, 100000, 3, 2}) {
    std::string body(length, '\0');
    for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    bodies.push_back(body);
  }
  std::string stream;
  for (const auto& body : bodies) stream += frame_bytes(body);
  // The whole stream in one write, then pieces of 1, 7 and 5000 bytes, which cut prefixes and
  // bodies at many different points.
  for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
    FdPair pair = FdPair::sockets();
    std::thread writer([&] {
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        ASSERT_TRUE(write_all(pair.b, std::string_view(stream).substr(at, piece)));
      }
      // Closing after the last piece makes the extra body() call below end with UnexpectedEof.
      pair.close_b();
    });
    FrameReader reader(pair.a);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const auto body = reader.body();
      ASSERT_TRUE(body) << "piece " << piece << ", frame " << i << ": " << body.error().chain();
      ASSERT_EQ(*body, bodies[i]) << "piece " << piece << ", frame " << i;
    }
    const auto end = reader.body();
    writer.join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::UnexpectedEof);
  }
}

// Buffering must keep the checks of the unbuffered reader. A body with trailing text fails, yet
// the next frame is still found and its oversized prefix is refused.
TEST(FrameReader, KeepsTheChecksOfTheUnbufferedReader) {
  FdPair pair = FdPair::sockets();
  write_raw(pair.b, frame_bytes(R"({"instance":3,"request":"Idle"})") + frame_bytes("\"Ok\"x") +
                        prefix(kMaxFrameLength + 1) + "X");
  FrameReader reader(pair.a);
  const auto idle = reader.next<Command>();
  ASSERT_TRUE(idle) << idle.error().chain();
  EXPECT_EQ(*idle, (Command{3, request::Idle{}}));
  const auto trailing = reader.next<Response>();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().chain(), "trailing characters at line 1 column 5");
  const auto too_large = reader.body();
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().chain(), "frame too large");
  EXPECT_EQ(too_large.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace orvane::bridge
