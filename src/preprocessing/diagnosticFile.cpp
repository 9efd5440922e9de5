/*
 * Writes text through a descriptor to a temporary sibling file that takes its final name only in
 * close(). The constructor makes the folder and the temporary file, and writeLine and writeRow
 * append while the writer is open. Destruction and move assignment go through discard(), which
 * removes a file that was not closed. A non-empty tempPath_ means a temporary file still has to be
 * dealt with, so it is cleared wherever that duty ends or passes to another object.
 */
#include "preprocessing/diagnosticFile.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace nimbrel {

std::string safeFileNamePart(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Both dots of a pair are consumed at once: "a..b" gives "a__b", "a.b" keeps its dot, and
    // "..." gives "__.".
    if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') {
      out.append(2, '_');
      ++i;
    } else if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  // An empty part would make the path name the folder itself.
  if (out.empty()) out.push_back('_');
  return out;
}

DiagnosticFile::DiagnosticFile(const std::string& folder, const std::string& name) {
  std::string dir = folder;
  // An empty folder stays empty, so the path is relative to the working directory instead of
  // starting at "/".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  path_ = dir + safeFileNamePart(name);
  try {
    hold_ = createHeldSibling(path_, tempPath_);
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot create diagnostic file " + inQuotes(path_) + ": " + e.code().message());
  }
  // Written through the descriptor it was created with, never by its name again.
  out_ = DescriptorWriter(hold_.fd());
}

DiagnosticFile::DiagnosticFile(DiagnosticFile&& other) noexcept
    : path_(std::move(other.path_)),
      tempPath_(std::move(other.tempPath_)),
      out_(std::exchange(other.out_, DescriptorWriter())),
      hold_(std::move(other.hold_)) {
  // A moved-from string may keep its text; clearing it stops the source's destructor from removing
  // the file that now belongs here.
  other.tempPath_.clear();
}

DiagnosticFile& DiagnosticFile::operator=(DiagnosticFile&& other) noexcept {
  if (this != &other) {
    // The target's own unfinished file must go while its path and hold are still known.
    discard();
    path_ = std::move(other.path_);
    tempPath_ = std::move(other.tempPath_);
    out_ = std::exchange(other.out_, DescriptorWriter());
    hold_ = std::move(other.hold_);
    other.tempPath_.clear();
  }
  return *this;
}

DiagnosticFile::~DiagnosticFile() { discard(); }

void DiagnosticFile::discard() {
  out_ = DescriptorWriter();
  // Only the file made here: whatever else stands under the name stays.
  if (!tempPath_.empty()) hold_.removeAndRelease(tempPath_);
  tempPath_.clear();
  hold_.release();
}

void DiagnosticFile::writeLine(const std::string& line) {
  if (!out_.isOpen()) return;
  out_.write(line);
  out_.write("\n");
}

// The row is built whole and written in one call; a count of zero gives an empty line.
void DiagnosticFile::writeRow(const double* values, long long count) {
  if (!out_.isOpen()) return;
  std::string line;
  for (long long i = 0; i < count; ++i) {
    if (i) line += ',';
    line += formatF(values[i], 6);
  }
  line += '\n';
  out_.write(line);
}

void DiagnosticFile::close() {
  if (!out_.isOpen()) return;
  const bool ok = out_.finish();
  out_ = DescriptorWriter();
  bool moved = false;
  std::optional<NamedButNotFlushed> notFlushed;
  if (ok) {
    try {
      moveIntoPlace(tempPath_, path_);
      moved = true;
    } catch (const FileError&) {
    } catch (const NamedButNotFlushed& e) {
      // The file already has its final name, so the removal below must be skipped; the exception
      // waits until the hold is released.
      moved = true;
      notFlushed = e;
    }
  }
  if (!moved) hold_.removeAndRelease(tempPath_);
  tempPath_.clear();
  hold_.release();
  // Thrown last, when the object is already closed, so a second close() returns at once.
  if (notFlushed) throw *notFlushed;
}

void closeEach(std::initializer_list<std::function<void()>> closing) {
  std::optional<NamedButNotFlushed> first;
  for (const auto& close : closing) {
    try {
      close();
    } catch (const NamedButNotFlushed& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

}  // namespace nimbrel
