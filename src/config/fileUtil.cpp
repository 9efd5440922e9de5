#include "config/fileUtil.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace nimbrel {

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open \"" + path + "\": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read \"" + path + "\"");
  return ss.str();
}

namespace {

[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + path + "\"");
}

}  // namespace

void appendFileContents(const std::string& source, const std::string& target, std::span<char> piece) {
  std::vector<char> own;
  if (piece.empty()) {
    own.resize(1 << 16);
    piece = own;
  }
#ifndef _WIN32
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd in, out;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throwErrno("cannot open", source);
  // Not O_APPEND: the kernel copy refuses a target opened for appending.
  out.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (out.fd < 0) throwErrno("cannot open", target);
  if (::lseek(out.fd, 0, SEEK_END) < 0) throwErrno("cannot seek in", target);
#ifdef __linux__
  for (;;) {
    const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not offered for these files or on this system: both offsets stand where the
    // copy stopped, so the plain copy below goes on from there.
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY)
      break;
    throwErrno("cannot copy into", target);
  }
#endif
  for (;;) {
    const ssize_t got = ::read(in.fd, piece.data(), piece.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read", source);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.fd, piece.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throwErrno("cannot write", target);
      }
      done += put;
    }
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) throwErrno("cannot write", target);
#else
  std::ifstream in(source, std::ios::binary);
  if (!in) throwErrno("cannot open", source);
  std::ofstream out(target, std::ios::binary | std::ios::app);
  if (!out) throwErrno("cannot open", target);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) out.write(piece.data(), got);
    if (!out) throwErrno("cannot write", target);
  }
  if (in.bad()) throwErrno("cannot read", source);
  out.close();
  if (!out) throwErrno("cannot write", target);
#endif
}

std::string temporarySibling(const std::string& path) {
  static std::atomic<unsigned> counter{0};
#ifndef _WIN32
  long pid = static_cast<long>(::getpid());
#else
  long pid = 0;
#endif
  return path + ".tmp" + std::to_string(pid) + "_" + std::to_string(counter++);
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = temporarySibling(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write \"" + tmp + "\": " + std::strerror(errno));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("cannot write \"" + path + "\"");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot replace \"" + path + "\": " + ec.message());
  }
}

}  // namespace nimbrel
