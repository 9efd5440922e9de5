/*
 * Checks that waitForKeyPress blocks on a pipe until a byte arrives or the write end closes, and
 * that it prints the same prompt in both cases.
 */
#include "config/waitForKeyPress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fd[2]{-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeWriteEnd() {
    close(fd[1]);
    // Keeps the destructor from closing the same number twice, when it might already belong to
    // another descriptor.
    fd[1] = -1;
  }
};

// Each case must return, so the wait runs on its own thread with a deadline of the test's own.
TEST(WaitForKeyPress, ReturnsOnAKeyAndOnTheEndOfTheInput) {
  for (const bool endOfInput : {false, true}) {
    SCOPED_TRACE(endOfInput ? "end of input" : "a key");
    Pipe p;
    std::ostringstream out;
    std::atomic<bool> done{false};
    auto waiting = std::async(std::launch::async, [&] {
      waitForKeyPress(p.fd[0], out);
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load()) << "returned before any key";
    if (endOfInput)
      p.closeWriteEnd();
    else
      ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "still waiting after the key";
    // The task has finished by now, so out can be read without racing the other thread.
    EXPECT_EQ(out.str(), "\nPress any key to finish.\n");
  }
}

}  // namespace
}  // namespace nimbrel
