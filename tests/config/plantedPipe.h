#pragma once
// A pipe planted at a name a program reads: a reader that opens it as a file waits for a
// writer for ever. The call under test runs on a thread of its own with a generous
// deadline; past it the test lets the waiting reader go (a writer comes and leaves) and
// says that the call waited, so a fault fails the test instead of hanging it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace nimbrel::testing {

// Puts a pipe at `path` in place of whatever stood there; true when made.
inline bool plantPipe(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ::mkfifo(path.c_str(), 0666) == 0;
}

// Whether `fn` ended within the deadline, without waiting on the pipe at `pipe`.
inline bool endsWithoutWaiting(const std::function<void()>& fn, const std::string& pipe,
                               std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(deadline) == std::future_status::ready) {
    done.get();
    return true;
  }
  for (int tries = 0; tries < 600; ++tries) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      done.get();
      return false;
    }
  }
  std::fprintf(stderr, "the call still waits on %s; giving up\n", pipe.c_str());
  std::abort();
}

}  // namespace nimbrel::testing
