#include "config/fileUtil.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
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

void copyFileAtomically(const std::string& from, const std::string& to) {
  const std::string tmp = temporarySibling(to);
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::runtime_error("cannot copy \"" + from + "\" to \"" + to + "\": " + ec.message());
  }
}

}  // namespace nimbrel
