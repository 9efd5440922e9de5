#include "preprocessing/testPreprocessor.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "config/sharedFiles.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// What the failure being handled says, with the failures nested in it.
std::string describeCurrentFailure() {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return "(no failure in progress)";
  std::string text;
  while (failure) {
    std::exception_ptr inner;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += (text.empty() ? "" : "\n  caused by: ") + std::string(e.what());
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        inner = std::current_exception();
      }
    } catch (...) {
      text += (text.empty() ? "" : "\n  caused by: ") + std::string("a failure that is not a standard exception");
    }
    failure = inner;
  }
  return text;
}

}  // namespace

std::string recordingFolder(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";  // a bare file name lies in the working folder
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

std::string recordingBase(const std::string& path) { return fileExt(lastPathPart(path)).first; }

std::string epochVectorPathOf(const std::string& path) {
  std::string folder = recordingFolder(path);
  if (!isSeparator(folder.back())) folder += '/';
  return folder + "preprocessedData/zev_" + recordingBase(path) + ".bin";
}

bool checkZevExists(const std::string& path, double zevVersion) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    return !checkZEVfile(path, zevVersion).error;
  } catch (const std::exception&) {
    return false;  // cannot be opened: preprocess it again
  }
}

std::vector<std::string> makeFileList(const std::vector<std::string>& paths, double zevVersion, bool relvantOnly,
                                      std::ostream& out) {
  std::vector<std::string> list;
  for (const auto& p : paths) {
    std::vector<std::string> entries;
    std::error_code ec;
    if (!p.empty() && fs::is_directory(p, ec)) {
      std::string dir = p;
      if (!isSeparator(dir.back())) dir += '/';
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;  // sub-folders are not recordings
        entries.push_back(dir + it->path().filename().string());
      }
    } else {
      entries.push_back(p);
    }
    for (const auto& entry : entries) {
      const auto [base, ext] = fileExt(lastPathPart(entry));
      const bool candidate =
          ext == "relvant" || (!relvantOnly && ((ext == "bin" && base.rfind("gUSBAmp", 0) == 0) || ext == "csv"));
      if (!candidate) continue;
      if (checkZevExists(epochVectorPathOf(entry), zevVersion))
        out << entry << " already preprocessed\n";
      else
        list.push_back(entry);
    }
  }
  return list;
}

// ---- the driver ------------------------------------------------------------------------

testPreprocessor::testPreprocessor(std::ostream& out, std::shared_ptr<ParamDict> d, FactoryMaker makeFactory)
    : dct(d ? std::move(d) : initDCTParams()), out_(out), makeFactory_(std::move(makeFactory)) {}

testPreprocessor::~testPreprocessor() {
  std::unique_ptr<PreprocessorHandler> h;
  {
    std::lock_guard lock(m_);
    h = std::move(handler_);
  }
  h.reset();  // stops and joins a recording still running
}

bool testPreprocessor::done() const {
  std::lock_guard lock(m_);
  return done_;
}

long long testPreprocessor::failures() const {
  std::lock_guard lock(m_);
  return failures_;
}

void testPreprocessor::say(const std::string& line) {
  std::lock_guard lock(outMutex_);
  out_ << line << '\n';
  out_.flush();
}

void testPreprocessor::preprocessFileList(const std::vector<std::string>& list) {
  for (const auto& path : list) {
    {
      std::lock_guard lock(m_);
      if (done_) break;
      ended_ = false;
    }
    if (preprocessFile(path)) {
      std::unique_lock lock(m_);
      // Wakes at least once a second, also for a handler that ended without a word.
      while (!ended_ && !done_ && handler_ && !handler_->hasEnded()) cv_.wait_for(lock, std::chrono::seconds(1));
    }
    std::unique_ptr<PreprocessorHandler> finished;
    {
      std::lock_guard lock(m_);
      finished = std::move(handler_);
    }
    finished.reset();  // joined before the next recording starts
  }
  std::lock_guard lock(m_);
  done_ = true;
}

bool testPreprocessor::preprocessFile(const std::string& path) {
  dct->set("ppFilename", path);
  dct->set("newFilename", "zev_" + recordingBase(path) + ".bin");
  std::string folder = recordingFolder(path);
  if (!isSeparator(folder.back())) folder += '/';
  const std::string zevDir = folder + "preprocessedData/";
  std::error_code ec;
  if (!fs::is_directory(zevDir, ec)) {
    fs::create_directory(zevDir, ec);
    if (ec) {
      say("There was an error processing " + path);
      say("The folder \"" + zevDir + "\" cannot be created: " + ec.message());
      std::lock_guard lock(m_);
      ++failures_;
      return false;
    }
  }
  dct->set("zevDir", zevDir);
  say("Preprocessing " + path);
  {
    std::lock_guard lock(m_);
    current_ = path;
    started_ = std::chrono::steady_clock::now();
  }
  std::unique_ptr<PreprocessorHandler> h;
  try {
    h = std::make_unique<PreprocessorHandler>(*this, dct, makeFactory_ ? makeFactory_() : nullptr);
  } catch (...) {
    crashed("PreprocessorHandler");
    return false;
  }
  std::lock_guard lock(m_);
  handler_ = std::move(h);
  if (done_) return false;  // a crash while opening stopped the batch
  handler_->start();
  return true;
}

void testPreprocessor::preprocessNextFile(const PreprocessResult& ok) {
  std::string path;
  double elapsed = 0.0;
  {
    std::lock_guard lock(m_);
    path = current_;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  say(formatF(elapsed, 2) + " seconds");
  const bool* flag = std::get_if<bool>(&ok);
  const bool success = flag && *flag;
  if (!success) {
    say("There was an error processing " + path);
    if (const auto* text = std::get_if<std::string>(&ok)) say(*text);
  }
  std::lock_guard lock(m_);
  if (!success) ++failures_;
  ended_ = true;
  cv_.notify_all();
}

void testPreprocessor::crashed(const std::string& label) {
  say(label + " has crashed");
  say(describeCurrentFailure());
  std::lock_guard lock(m_);
  ++failures_;
  done_ = true;
  // Stopped, not finished: the recording's file is not published.
  if (handler_) handler_->sendKillSignal();
  cv_.notify_all();
}

// ---- command line ------------------------------------------------------------------------

std::string programFolder(const std::string& argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty() && self.has_parent_path()) return self.parent_path().string() + "/";
  const auto cut = argv0.find_last_of("/\\");
  if (cut == std::string::npos) return "./";
  return argv0.substr(0, cut + 1);
}

int preprocessCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  size_t first = 0;
  bool relvantOnly = false;
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') {
    relvantOnly = args[0].size() > 1 && (args[0][1] == 'q' || args[0][1] == 'Q');
    first = 1;
  }
  const std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  if (paths.empty()) {
    out << "You must provide either a file name or a directory name to preprocess.\n";
    return 1;
  }
  try {
    testPreprocessor driver(out);
    const auto list = makeFileList(paths, driver.dct->getFloat("zevVersion"), relvantOnly, out);
    driver.preprocessFileList(list);
    return driver.failures() == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    out << "nimbrel-preprocess: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace nimbrel
