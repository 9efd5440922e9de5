/*
 * Gathers recordings from files and folders, leaves out those whose epoch vector file already
 * passes its check, and preprocesses a list one recording at a time. In the driver,
 * preprocessFileList has preprocessFile start a handler and then sleeps on cv_ until
 * preprocessNextFile, crashed or stop changes the state. m_ guards that shared state: the handler,
 * the flags and the counters. outMutex_ guards only the output, and a handler is destroyed with m_
 * released, because its callbacks need that lock.
 */
#include "preprocessing/testPreprocessor.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <algorithm>
#include <system_error>

#include "config/failureText.h"
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/getParams.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "config/sharedFiles.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The result is never empty, which the callers need because they look at folder.back(): "a.csv"
// gives "." and "/a.csv" gives "/".
std::string recordingFolder(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";  // a bare file name lies in the working folder
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

std::string recordingBase(const std::string& path) { return fileExt(lastPathPart(path)).first; }

// "data/night.csv" gives "data/preprocessedData/zev_night.bin". The extension is dropped, so
// night.csv and night.relvant in one folder claim the same output. preprocessFile puts the same
// name together from its own pieces, so the two must change together.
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

// The stricter test, used by collectRecordings: after the version check the file is also opened
// for reading. makeFileList stops at the version check. A failure of either kind means the
// recording is preprocessed again.
bool checkZevExists(const std::string& path, const ParamDict& dct, const IniArg& ini) {
  if (!checkZevExists(path, dct.getFloat("zevVersion"))) return false;
  try {
    // Reading checks every size against the file's length; the layout it sets stays in
    // a copy.
    OpenZEV f(path, std::make_shared<ParamDict>(dct), "r", false, ini);
    return !f.error();
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

bool isCandidate(const std::string& entry, bool relvantOnly) {
  const auto [base, ext] = fileExt(lastPathPart(entry));
  // The prefix asked of a .bin file also keeps this program's own zev_*.bin output from being
  // taken for a recording.
  return ext == "relvant" || (!relvantOnly && ((ext == "bin" && base.rfind("gUSBAmp", 0) == 0) || ext == "csv"));
}

std::string takenKinds(bool relvantOnly) {
  return relvantOnly ? "\".relvant\"" : "\".relvant\", \".csv\" or \"gUSBAmp*.bin\"";
}

// Why the epoch vector file `zev` cannot be written where it goes (its folder or its
// name taken by something that is no folder or no regular file), or "".
std::string outputNameHeld(const std::string& zev) {
  std::error_code ec;
  const std::string folder = recordingFolder(zev);
  const auto fst = fs::status(folder, ec);
  // A folder that does not exist yet passes, since preprocessFile creates it; only something else
  // under its name is refused.
  if (fs::exists(fst) && !fs::is_directory(fst)) return "the folder " + inQuotes(folder) + " is not a folder";
  const auto st = fs::status(zev, ec);
  if (!fs::exists(st) || fs::is_regular_file(st)) return {};
  if (fs::is_directory(st)) return "its epoch vector file " + inQuotes(zev) + " is the name of a folder";
  return "its epoch vector file " + inQuotes(zev) + " is the name of something that is not a regular file";
}

// The list, with the already-done test left to `done`.
template <class Done>
FileList collect(const std::vector<std::string>& paths, bool relvantOnly, std::ostream& out, Done&& done) {
  FileList list;
  std::map<std::string, std::string> byOutput;  // epoch vector path -> the recording that makes it
  for (const auto& p : paths) {
    std::vector<std::string> entries;
    // A folder is listed through the hold rule (in name order, so every machine takes
    // them in one order); anything else is a recording, opened by the same rule.
    FileDescriptor listedFolder;
    // An empty path gets a made-up refusal, so it falls to the branch for single recordings and is
    // reported there as not existing.
    const RuleRefusal opened = p.empty() ? RuleRefusal{p, std::make_error_code(std::errc::not_a_directory)}
                                         : openFolderByRule(p, listedFolder);
    // This refusal is final for the path. Any other one only means that it is not handled as a
    // folder.
    if (opened.code == StandingError::othersLink) {
      list.problems.push_back(opened.text());
      continue;
    }
    const bool folder = !opened;
    if (folder) {
      std::string dir = p;
      if (!isSeparator(dir.back())) dir += '/';
      // Set once a sub-folder named like a recording has been reported, so that its parent is not
      // reported as well for holding none.
      bool any = false;
      std::vector<FolderEntry> listed;
      const std::error_code ec = listHeldFolder(listedFolder, dir, listed);
      for (const FolderEntry& item : listed) {
        const std::string entry = dir + item.name;
        const FolderEntry::Type type = typeByRule(listedFolder, dir, item);
        if (type != FolderEntry::file) {
          // Sub-folders are not recordings; one named like a recording is worth a word.
          if (type == FolderEntry::folder && isCandidate(entry, relvantOnly)) {
            list.problems.push_back(inQuotes(entry) + " is a folder, not a recording");
            any = true;
          }
          continue;
        }
        entries.push_back(entry);
      }
      // After a listing error the entries gathered so far are dropped, so a folder is never taken
      // in part.
      if (ec) {
        list.problems.push_back("The folder " + inQuotes(p) + " cannot be read: " + ec.message());
        continue;
      }
      if (std::none_of(entries.begin(), entries.end(), [&](const std::string& e) { return isCandidate(e, relvantOnly); }) &&
          !any)
        list.problems.push_back("The folder " + inQuotes(p) + " holds no recording (" + takenKinds(relvantOnly) + ")");
    } else {
      std::error_code existError;
      if (p.empty() || !fs::exists(p, existError)) {
        list.problems.push_back(inQuotes(p) + " does not exist");
        continue;
      }
      if (!isCandidate(p, relvantOnly)) {
        list.problems.push_back(inQuotes(p) + " is not a recording this program reads (" + takenKinds(relvantOnly) + ")");
        continue;
      }
      entries.push_back(p);
    }
    for (const auto& entry : entries) {
      if (!isCandidate(entry, relvantOnly)) continue;
      const std::string zev = epochVectorPathOf(entry);
      // The first recording to claim an output keeps it. The same path met again is passed over
      // silently; a different one is reported as a problem.
      const auto [it, fresh] = byOutput.emplace(zev, entry);
      if (!fresh) {
        if (it->second != entry)
          list.problems.push_back(inQuotes(entry) + " is refused: its epoch vector file " + inQuotes(zev) +
                                  " is that of " + inQuotes(it->second));
        continue;
      }
      // Refused before any work: the finished file could never be moved into place.
      if (const std::string held = outputNameHeld(zev); !held.empty()) {
        list.problems.push_back(inQuotes(entry) + " is refused: " + held);
        continue;
      }
      if (done(zev)) {
        out << escapedText(entry) << " already preprocessed\n";
        ++list.alreadyDone;
      } else {
        list.todo.push_back(entry);
      }
    }
  }
  return list;
}

}  // namespace

FileList collectRecordings(const std::vector<std::string>& paths, const ParamDict& dct, bool relvantOnly,
                           std::ostream& out) {
  return collect(paths, relvantOnly, out, [&](const std::string& zev) { return checkZevExists(zev, dct); });
}

std::vector<std::string> makeFileList(const std::vector<std::string>& paths, double zevVersion, bool relvantOnly,
                                      std::ostream& out) {
  return collect(paths, relvantOnly, out, [&](const std::string& zev) { return checkZevExists(zev, zevVersion); }).todo;
}

// ---- the driver ------------------------------------------------------------------------

testPreprocessor::testPreprocessor(std::ostream& out, std::shared_ptr<ParamDict> d, FactoryMaker makeFactory)
    : dct(d ? std::move(d) : initDCTParams()), out_(out), makeFactory_(std::move(makeFactory)) {}

// The handler is moved out under the lock but destroyed after its release: its thread may still be
// calling preprocessNextFile or crashed, which take m_, and joining it with the lock held would
// deadlock.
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

long long testPreprocessor::succeeded() const {
  std::lock_guard lock(m_);
  return succeeded_;
}

bool testPreprocessor::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

// Only asks for the end; the join is left to preprocessFileList or the destructor. sendKillSignal
// runs with m_ held here, so it must not wait for a callback into this class.
void testPreprocessor::stop() {
  std::lock_guard lock(m_);
  if (stopped_) return;
  stopped_ = true;
  done_ = true;
  if (handler_) handler_->sendKillSignal();
  cv_.notify_all();
}

void testPreprocessor::warning(const std::string& text) { say(text); }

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
      // Cleared before the handler starts; done later, it could wipe out the end of a short
      // recording.
      ended_ = false;
    }
    if (preprocessFile(path)) {
      // The conditions are tested under the lock before each wait, so a notification sent earlier
      // is not missed. When done_ ends the wait, the recording may still be running, and
      // destroying the handler below joins it.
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
  std::string stoppedIn;
  {
    std::lock_guard lock(m_);
    // Nothing here sets done_ back, so a second call on the same object processes no recording.
    done_ = true;
    // Read after the join, so a recording that still reported its end while being stopped is not
    // called unfinished.
    if (stopped_ && !ended_ && !current_.empty()) stoppedIn = current_;
  }
  if (!stoppedIn.empty())
    say("Stopped: " + inQuotes(stoppedIn) + " was not finished; nothing was written for it");
}

// Returns true only if a handler was started, which tells the caller whether there is an end to
// wait for.
bool testPreprocessor::preprocessFile(const std::string& path) {
  // One ParamDict serves the whole batch, and these keys are overwritten for each recording, after
  // the previous handler has been joined.
  dct->set("ppFilename", path);
  dct->set("newFilename", "zev_" + recordingBase(path) + ".bin");
  std::string folder = recordingFolder(path);
  if (!isSeparator(folder.back())) folder += '/';
  const std::string zevDir = folder + "preprocessedData/";
  {
    FileDescriptor made;
    if (const RuleRefusal r = makeFolderByRule(zevDir, made)) {
      const std::error_code ec = r.code;
      say("There was an error processing " + escapedText(path));
      say("The folder " + inQuotes(zevDir) + " cannot be created: " + ec.message());
      std::lock_guard lock(m_);
      // Counts as a failure of this recording only: done_ is left alone and the batch goes on,
      // whereas an exception from building the handler ends it through crashed.
      ++failures_;
      return false;
    }
  }
  dct->set("zevDir", zevDir);
  say("Preprocessing " + escapedText(path));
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
  // Storing, testing and starting share one lock, so a concurrent stop either finds the handler
  // and signals it, or has already set done_ and the handler never starts.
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
  // Only a bool that is true is a success; a string is a failure that brings its own reason.
  const bool success = flag && *flag;
  if (!success) {
    say("There was an error processing " + escapedText(path));
    if (const auto* text = std::get_if<std::string>(&ok)) say(*text);
  } else {
    long long epochs = 0;
    {
      std::lock_guard lock(m_);
      // After a stop, preprocessFileList may already have taken the handler out, hence the test.
      if (handler_) epochs = handler_->epochsWritten();
    }
    say("Wrote " + escapedText(epochVectorPathOf(path)) + " (" + formatInt(epochs) + (epochs == 1 ? " epoch)" : " epochs)"));
  }
  std::lock_guard lock(m_);
  if (!success) ++failures_;
  if (success) ++succeeded_;
  // Set after the report is printed and counted, because preprocessFileList may move on once it
  // sees this flag.
  ended_ = true;
  cv_.notify_all();
}

// Ends the whole batch, unlike a failed result. done_ is set without stopped_, so the "Stopped"
// line is not added. handler_ is null when the crash came while the handler was being built.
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

}  // namespace nimbrel
