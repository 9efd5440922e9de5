#include "config/programOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nimbrel {

namespace {

// A pipe or socket whose reader has gone: what `prog | head` leaves.
bool readerHasGone(std::FILE* stream, int error) {
  if (error == EPIPE) return true;
#ifndef _WIN32
  const int fd = fileno(stream);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
#else
  (void)stream;
  return false;
#endif
}

struct Outcome {
  bool failed = false;
  int error = 0;  // errno of the failing flush, 0 when an earlier write failed
};

Outcome flushStream(std::ostream& os, std::FILE* stream) {
  Outcome o;
  // The C stream first: its errno says why, the C++ stream's flush would lose it.
  errno = 0;
  if (std::fflush(stream) != 0) o.error = errno;
  os.flush();
  o.failed = os.bad() || o.error != 0 || std::ferror(stream) != 0;
  if (o.failed && readerHasGone(stream, o.error)) o.failed = false;
  return o;
}

}  // namespace

int exitStatusAfterOutput(int status, std::string_view program, std::string_view ifOutputLost) {
  const Outcome out = flushStream(std::cout, stdout);
  std::clog.flush();
  const Outcome err = flushStream(std::cerr, stderr);
  if (out.failed && !err.failed) {
    std::string line = std::string(program) + ": cannot write standard output";
    if (out.error != 0) line += std::string(": ") + std::strerror(out.error);
    line += '\n';
    if (!ifOutputLost.empty()) line += std::string(program) + ": " + std::string(ifOutputLost) + '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  if ((out.failed || err.failed) && status == 0) return 1;
  return status;
}

}  // namespace nimbrel
