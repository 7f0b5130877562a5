/*
 * Tests LineReader over real pipes. readAll feeds the input from a writer thread and collects
 * lines, and one table compares both framings case by case. Further tests cover a line above
 * kLargeLine, a non-blocking descriptor fed in pauses, and a failed read.
 */
#include "sidecar/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

// Feeds input through a pipe (from a thread, so input larger than the pipe fits) and collects
// every line the reader hands out until the end.
std::vector<std::string> readAll(const std::string& input, LineReader::Framing framing) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer has its own thread because input may exceed what the pipe holds. Closing fds[1] is
  // what lets the reader see end of input. A failed write stops the writer early.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], framing);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line) == LineReader::Outcome::Line) lines.push_back(line);
  // A second next() after End must return End again, since ended_ stays set and the buffer is
  // empty.
  EXPECT_EQ(reader.next(line), LineReader::Outcome::End);  // stays at the end
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, Framings) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string input;
    V keepNewline;
    V textLines;
  };
  // With kKeepNewline an unterminated last line is dropped. A "\r" is stripped only before "\n",
  // so "c\r" at end of input keeps its "\r".
  const Case cases[] = {
      {"empty input", "", {}, {}},
      {"plain lines", "a\nb\n", {"a\n", "b\n"}, {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a\r\n", "b\r\n"}, {"a", "b"}},
      {"last line unterminated", "a\nb", {"a\n"}, {"a", "b"}},
      {"empty lines kept", "\n\r\n\n", {"\n", "\r\n", "\n"}, {"", "", ""}},
      {"lone cr is content", "a\rb\nc\r", {"a\rb\n"}, {"a\rb", "c\r"}},
      {"nul bytes", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.input, LineReader::Framing::kKeepNewline), c.keepNewline);
    EXPECT_EQ(readAll(c.input, LineReader::Framing::kTextLines), c.textLines);
  }
}

TEST(LineReader, LargeLineAmongSmallOnes) {
  // At three times kLargeLine the middle line makes take() shrink its buffer and trim memory on
  // the next call. The bytes already buffered after it must survive, so "b" still arrives.
  std::string big(3 * LineReader::kLargeLine, 'x');
  auto lines = readAll("a\n" + big + "\nb\n", LineReader::Framing::kTextLines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], "b");
}

// A non-blocking descriptor with nothing in it yet is waited on, not taken for the end of input.
TEST(LineReader, NonBlockingDescriptorWaitsForInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  std::thread writer([&] {
    // Pieces arrive 150 ms apart, so reads hit EAGAIN and wait in poll. "a" and "\nb\n" make a
    // line span two reads, and "c" has no newline, so kTextLines hands it out at the end.
    for (const char* piece : {"a", "\nb\n", "c"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(::write(fds[1], piece, std::strlen(piece)),
                static_cast<ssize_t>(std::strlen(piece)));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], LineReader::Framing::kTextLines);
  std::vector<std::string> lines;
  std::string line;
  LineReader::Outcome outcome;
  while ((outcome = reader.next(line)) == LineReader::Outcome::Line) lines.push_back(line);
  EXPECT_EQ(outcome, LineReader::Outcome::End);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  writer.join();
  ::close(fds[0]);
}

TEST(LineReader, ReadErrorIsReported) {
  // -1 is no descriptor, so read fails with EBADF, which is neither EINTR nor EAGAIN, and next()
  // returns Error.
  LineReader reader(-1, LineReader::Framing::kTextLines);
  std::string line;
  EXPECT_EQ(reader.next(line), LineReader::Outcome::Error);
  EXPECT_EQ(reader.error(), EBADF);
}

}  // namespace
}  // namespace sidecar
