/*
 * Tests the standard stream functions on the process's real descriptors 0 and 1, each replaced by
 * a pipe for part of a test. The test works the other end as the peer: it feeds input, drains
 * output or closes early. Stdout has to be restored before the final checks, because the test
 * framework reports there too.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/io_error.hpp"
#include "platform/stdio.hpp"

namespace {

using platform::IoKind;

// Puts one end of a fresh pipe in place of a standard descriptor for the
// life of the object; the other end stays with the test.
class RedirectedFd {
 public:
  // For a target that reads, such as stdin, the target gets the read end ends[0] and the test
  // keeps the write end ends[1]; for stdout it is the other way round. Closing theirs after dup2
  // leaves the target as that end's only descriptor, so closing the target is enough to end the
  // stream.
  RedirectedFd(int target, bool target_reads) : target_(target), saved_(::dup(target)) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int mine = target_reads ? ends[1] : ends[0];
    const int theirs = target_reads ? ends[0] : ends[1];
    ::dup2(theirs, target_);
    ::close(theirs);
    peer_ = mine;
  }
  ~RedirectedFd() {
    if (peer_ >= 0) ::close(peer_);
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  RedirectedFd(const RedirectedFd&) = delete;
  RedirectedFd& operator=(const RedirectedFd&) = delete;
  int peer() const { return peer_; }
  void close_peer() {
    ::close(peer_);
    // Marks the end as closed, so the destructor does not close a number that may have been
    // reused.
    peer_ = -1;
  }

 private:
  int target_;
  int saved_;
  int peer_ = -1;
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Stdio, ReadStdinGivesBytesThenEndOfInput) {
  RedirectedFd in(STDIN_FILENO, true);
  // The length is explicit because the text holds zero bytes, and the literal is split so that
  // "abc" is not read as part of the hex escape.
  ASSERT_EQ(::write(in.peer(), "\x03\x00\x00\x00" "abc", 7), 7);
  // With no writer left, the second read returns 0 instead of blocking.
  in.close_peer();
  std::uint8_t buffer[16];
  const auto got = platform::read_stdin(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, buffer + *got), std::string("\x03\x00\x00\x00" "abc", 7));
  EXPECT_EQ(platform::read_stdin(buffer).value(), 0u);
}

TEST(Stdio, WriteStdoutWritesEverything) {
  const std::string frame(200'000, 'x');  // larger than a pipe buffer: needs several writes
  std::string received;
  {
    RedirectedFd out(STDOUT_FILENO, false);
    // Must run alongside the write, which would otherwise block once the pipe is full.
    std::thread reader([&] {
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::read(out.peer(), chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(got));
    });
    const auto written = platform::write_stdout(as_bytes(frame));
    ::close(STDOUT_FILENO);  // ends the reader
    // Has to finish before the block ends, as the destructor closes the descriptor it reads from.
    reader.join();
    EXPECT_TRUE(written);
  }
  EXPECT_EQ(received.size(), frame.size());
}

TEST(Stdio, WriteToClosedReaderIsBrokenPipeNotDeath) {
  platform::prepare_binary_stdio();
  // Lives outside the block, so the result is checked once stdout is back.
  platform::IoResult<void> written;
  {
    RedirectedFd out(STDOUT_FILENO, false);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    out.close_peer();
    written = platform::write_stdout(as_bytes("frame"));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoKind::BrokenPipe);
}

}  // namespace
