#include "platform/log/stream.h"

#include "platform/log/faulty_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace nerova::platform::log {
namespace {

using namespace std::chrono_literals;

std::atomic<int> shortWriteCalls{0};
// Writes at most 3 bytes per call, and fails once with EINTR.
ssize_t ShortWrite(int fd, const void* buf, size_t count) {
  if (shortWriteCalls.fetch_add(1) == 1) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, count < 3 ? count : 3);
}

ssize_t FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

// A file writer appends every byte even through short writes and EINTR; failures name the file.
TEST(FdWriter, ShortWritesAndFailures) {
  tests::TempDir dir;
  const std::string path = (dir / "a.log").string();
  {
    auto first = OpenFileWriter(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)->Write("first line\n"));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  FdWriter shortWriter(fd, path, true, &ShortWrite);
  ASSERT_TRUE(shortWriter.Write("second line, written in pieces\n"));
  EXPECT_EQ(tests::ReadFileOrEmpty(path), "first line\nsecond line, written in pieces\n");

  FdWriter failing(fd, path, false, &FailingWrite);
  auto failed = failing.Write("x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find(path), std::string::npos);

  auto missing = OpenFileWriter((dir / "no-such-dir" / "x.log").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no-such-dir"), std::string::npos);
}

// A write into a full pipe that nobody reads gives up at its deadline instead of blocking.
TEST(WriteWithDeadline, GivesUpOnStalledPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteWithDeadline(fds[1], "last words\n", 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  char buf[8192];
  while (::read(fds[0], buf, sizeof buf) == sizeof buf) {
    if (WriteWithDeadline(fds[1], "last words\n", 50ms)) {
      break;
    }
  }
  EXPECT_TRUE(WriteWithDeadline(fds[1], "more\n", 50ms));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The stall knob blocks writers until released, then they go on; the fail knobs fail.
TEST(FaultyWriter, StallAndRelease) {
  auto out = std::make_shared<MemoryWriter>();
  FaultyWriter faulty(out);
  faulty.Stall();
  std::jthread writer([&] { ASSERT_TRUE(faulty.Write("late\n")); });
  faulty.WaitForBlocked(1);
  EXPECT_EQ(out->Contents(), "");
  faulty.Release();
  writer.join();
  EXPECT_EQ(out->Contents(), "late\n");
  faulty.FailAll();
  EXPECT_FALSE(faulty.Write("x"));
}

}  // namespace
}  // namespace nerova::platform::log
