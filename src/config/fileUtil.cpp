#include "config/fileUtil.h"
#include "config/textUtil.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#else
#include <process.h>
#endif

namespace nimbrel {

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + inQuotes(path) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + inQuotes(path));
  return ss.str();
}

namespace {

// This machine's name as it may stand in a file name: letters, digits and "-" only, so
// that a run tag reads back unambiguously.
std::string hostTag() {
  std::string host;
#ifndef _WIN32
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) host = name;
#else
  if (const char* n = std::getenv("COMPUTERNAME")) host = n;
#endif
  std::string out;
  for (char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') out += c;
    if (out.size() >= 40) break;
  }
  return out.empty() ? "host" : out;
}

long processId() {
#ifndef _WIN32
  return static_cast<long>(::getpid());
#else
  return static_cast<long>(_getpid());
#endif
}

// True unless the process is known to be gone.
bool processMayBeAlive(long pid) {
#ifndef _WIN32
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#else
  (void)pid;
  return true;  // no cheap test here: keep the file
#endif
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + inQuotes(path));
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

std::string runUniqueTag() {
  static std::atomic<unsigned> counter{0};
  static const std::string host = hostTag();
  return "tmp" + std::to_string(processId()) + "@" + host + "_" + std::to_string(counter++);
}

std::string temporarySibling(const std::string& path) { return path + "." + runUniqueTag(); }

std::optional<RunTag> findRunTag(std::string_view name) {
  // ".tmp<pid>[@<host>]_<n>" followed by the end or a "."; older runs wrote no host.
  for (size_t at = name.find(".tmp"); at != std::string_view::npos; at = name.find(".tmp", at + 1)) {
    std::string_view rest = name.substr(at + 4);
    const size_t end = std::min(rest.find('.'), rest.size());
    const std::string_view tag = rest.substr(0, end);
    const size_t under = tag.rfind('_');
    if (under == std::string_view::npos || !allDigits(tag.substr(under + 1))) continue;
    const std::string_view who = tag.substr(0, under);
    const size_t atSign = who.find('@');
    const std::string_view pid = who.substr(0, atSign);
    if (!allDigits(pid) || pid.size() > 9) continue;
    RunTag t;
    t.pid = std::stol(std::string(pid));
    if (atSign != std::string_view::npos) t.host = std::string(who.substr(atSign + 1));
    return t;
  }
  return std::nullopt;
}

namespace {

// A run of this machine that is gone; another machine's runs cannot be told from here.
bool leftByDeadRun(const std::optional<RunTag>& tag) {
  static const std::string host = hostTag();
  return tag && (tag->host.empty() || tag->host == host) && !processMayBeAlive(tag->pid);
}

}  // namespace

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    if (!leftByDeadRun(findRunTag(it->path().filename().string()))) continue;
    std::error_code removeError;
    if (fs::remove(it->path(), removeError)) removed.push_back(it->path().string());
  }
  return removed;
}

std::vector<std::string> removeStaleRunFolders(const std::string& parent) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // A link is never followed: only what the run made itself goes.
    if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
    const std::string name = it->path().filename().string();
    // Exactly a runUniqueTag() name, nothing else that happens to stand here.
    if (name.rfind("tmp", 0) != 0 || name.find('.') != std::string::npos) continue;
    if (!leftByDeadRun(findRunTag("." + name))) continue;
    std::error_code removeError;
    if (fs::remove_all(it->path(), removeError) > 0 && !removeError) removed.push_back(it->path().string());
  }
  return removed;
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = temporarySibling(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + inQuotes(tmp) + ": " + std::strerror(errno));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("cannot write " + inQuotes(path));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + inQuotes(path) + ": " + ec.message());
  }
}

void copyFileAtomically(const std::string& from, const std::string& to) {
  const std::string tmp = temporarySibling(to);
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::runtime_error("cannot copy " + inQuotes(from) + " to " + inQuotes(to) + ": " + ec.message());
  }
}

std::string numberedName(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.find_last_of("/\\");
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A leading dot ("/x/.hidden") names the file, it opens no extension.
  if (dot == std::string::npos || dot <= nameStart) dot = path.size();
  return path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
}

namespace {

// Far more numbered names than any folder holds; the bound keeps a broken file system
// (every create failing with EEXIST) from looping for ever.
constexpr int kMaxNumberedNames = 100000;

}  // namespace

std::string createNewFile(const std::string& path) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = numberedName(path, n);
#ifndef _WIN32
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (::close(fd) != 0) throw std::runtime_error("cannot create " + inQuotes(name) + ": " + std::strerror(errno));
      return name;
    }
    if (errno != EEXIST) throw std::runtime_error("cannot create " + inQuotes(name) + ": " + std::strerror(errno));
#else
    if (std::FILE* f = std::fopen(name.c_str(), "wbx")) {
      std::fclose(f);
      return name;
    }
    std::error_code ec;
    if (!std::filesystem::exists(name, ec))
      throw std::runtime_error("cannot create " + inQuotes(name) + ": " + std::strerror(errno));
#endif
  }
  throw std::runtime_error("cannot create " + inQuotes(path) + ": every numbered name is taken");
}

std::string moveToNewName(const std::string& from, const std::string& to) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = numberedName(to, n);
    std::error_code ec;
    // A hard link fails when the name is taken, so nothing there is ever replaced.
    std::filesystem::create_hard_link(from, name, ec);
    if (!ec) {
      std::filesystem::remove(from, ec);
      return name;
    }
    if (ec != std::errc::file_exists)
      throw std::runtime_error("cannot move " + inQuotes(from) + " to " + inQuotes(name) + ": " + ec.message());
  }
  throw std::runtime_error("cannot move " + inQuotes(from) + " to " + inQuotes(to) + ": every numbered name is taken");
}

}  // namespace nimbrel
