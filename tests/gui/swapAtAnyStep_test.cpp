// Another member of the group, just before any one file-system call of a road that
// writes into a folder the group shares, renames away one folder of that call's path
// (each from the shared folder down, in turn) or the file it names, and puts a link to
// a folder of the victim's there. Whatever the step, the victim's folder stays exactly
// as it was, and the road either finishes as it does without the swap or refuses,
// naming the link or the folder, with nothing it had published lost. Here because the
// session road lives in the desktop program's library, which brings the others.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingWriter.h"
#include "app/classifyCommandLine.h"
#include "app/preprocessCommandLine.h"
#include "app/trainCommandLine.h"
#include "config/fileOps.h"
#include "config/folderHold.h"
#include "config/folderListing.h"
#include "config/otherUser.h"
#include "gui/reviewStats.h"
#include "models/classifier.h"
#include "models/classifierFixture.h"
#include "models/trainerTestSupport.h"

namespace nimbrel {
namespace {

using namespace nimbrel::testing;
using handlertest::ProgramFolder;
namespace fs = std::filesystem;

// At most this many swaps per road, each in a fresh fixture: a stride through longer roads.
constexpr size_t kSwapsPerRoad = 48;

std::string normalPath(const std::string& p) {
  std::string n = fs::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// ---- the other member ------------------------------------------------------------------

// Started as the other member before the road; on each command from the victim's process
// it renames `at` away (when something stands there) and links `target` at its name, or
// makes a FIFO at it, or exchanges the entries `at` and `target` (both links) in one call.
class Swapper {
 public:
  // What it did: renamed and linked (or made the FIFO, or exchanged), linked where nothing
  // stood, renamed but could not link, or nothing (the system refused the rename).
  enum Reply : char { swapped = 's', planted = 'p', movedOnly = 'm', refused = 'r', none = 0 };
  enum Command : char { linkAt = 'l', fifoAt = 'f', exchangeWith = 'x' };

  Swapper() {
    if (::pipe(commands_) != 0 || ::pipe(replies_) != 0) throw std::runtime_error("no pipes");
    pid_ = startAs(kOtherMember, [this] {
      ::close(commands_[1]);
      ::close(replies_[0]);
      return serve(commands_[0], replies_[1]);
    });
    ::close(commands_[0]);
    ::close(replies_[1]);
  }
  ~Swapper() {
    ::close(commands_[1]);  // it ends at the end of its commands
    ::close(replies_[0]);
    waitForMember(pid_);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // From a process forked after this was made; returns once it is done.
  Reply swap(const std::string& at, const std::string& movedTo, const std::string& target,
             Command what = linkAt) const {
    const std::string command = std::string(1, what) + "\n" + at + "\n" + movedTo + "\n" + target + "\n";
    char reply = none;
    if (::write(commands_[1], command.data(), command.size()) != static_cast<ssize_t>(command.size()) ||
        ::read(replies_[0], &reply, 1) != 1)
      return none;
    return static_cast<Reply>(reply);
  }

 private:
  static int serve(int in, int out) {
    std::string pending;
    for (;;) {
      std::vector<std::string> parts;
      for (size_t nl; parts.size() < 4;) {
        if ((nl = pending.find('\n')) != std::string::npos) {
          parts.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          continue;
        }
        char buf[4096];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) return 0;
        pending.append(buf, static_cast<size_t>(n));
      }
      const char what = parts[0].empty() ? static_cast<char>(linkAt) : parts[0][0];
      const std::string &at = parts[1], &movedTo = parts[2], &target = parts[3];
      char reply = refused;
      if (what == exchangeWith) {
        reply = ::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0
                    ? swapped
                    : refused;
      } else {
        struct stat st {};
        const bool stood = ::lstat(at.c_str(), &st) == 0;
        if (!stood || ::rename(at.c_str(), movedTo.c_str()) == 0) {
          const bool made = what == fifoAt ? ::mkfifo(at.c_str(), 0666) == 0 : ::symlink(target.c_str(), at.c_str()) == 0;
          reply = made ? (stood ? swapped : planted) : (stood ? movedOnly : refused);
        }
      }
      if (::write(out, &reply, 1) != 1) return 1;
    }
  }

  int commands_[2] = {-1, -1}, replies_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// ---- the victim's file-system calls -------------------------------------------------------

struct Call {
  std::string op, a, b;  // the paths it names, lexically normal
};

// What names a held folder's inside ("/proc/self/fd/<n>/rest") stands for where it lies now.
std::string realPath(const std::string& p) {
  const std::string proc = "/proc/self/fd/";
  if (p.rfind(proc, 0) != 0) return normalPath(p);
  const size_t end = p.find('/', proc.size());
  char target[4096];
  const ssize_t n = ::readlink(p.substr(0, end).c_str(), target, sizeof target - 1);
  if (n <= 0) return normalPath(p);
  return normalPath(std::string(target, static_cast<size_t>(n)) + (end == std::string::npos ? "" : p.substr(end)));
}

// The folders of the call's paths from `shared` down, and what they name, that another
// member could swap.
std::vector<std::string> swappable(const std::string& shared, const Call& c) {
  std::vector<std::string> out;
  for (const std::string* p : {&c.a, &c.b}) {
    if (p->empty() || (*p != shared && p->rfind(shared + "/", 0) != 0)) continue;
    for (size_t at = shared.size();; at = p->find('/', at + 1)) {
      const std::string part = p->substr(0, at);
      if (std::find(out.begin(), out.end(), part) == out.end()) out.push_back(part);
      if (at == std::string::npos) break;
    }
  }
  return out;
}

// What another member does just before the chosen call: to one part of its path (or, for
// `exchangeLink`, to the link named in the plan, whatever the call).
enum class SwapKind {
  renameAndLink,  // renames the part away and links a folder or file of the victim's there
  exchangeLink,   // exchanges the victim's own link on the road with another member's link
  fifo,           // renames what the call names away and makes a FIFO there
  ownersLink,     // as renameAndLink, where every folder of the road is that member's
};
struct SwapPlan {
  SwapKind kind = SwapKind::renameAndLink;
  int swapAt = -1;  // the call before which it swaps; -1 never
  size_t part = 0;
  std::string link, decoy;  // exchangeLink: the victim's link and the other member's
};

// The system's calls, each preceded, at the chosen one, by the other member's swap; every
// call's paths are kept. The rule's own steps ("link": a link's text about to be read,
// "file": a file about to be opened) are calls too, where the plan asks for them.
class SwappingOps : public FileOps {
 public:
  SwappingOps(const Swapper& swapper, std::string shared, std::string canary, SwapPlan plan)
      : swapper_(swapper), shared_(std::move(shared)), canary_(std::move(canary)), plan_(std::move(plan)) {}

  std::vector<Call> calls;
  std::string swapped;
  Swapper::Reply reply = Swapper::none;

  // The rule's steps, as calls: "readLink" and "openFile".
  void ruleStep(const char* what, const std::string& path) {
    before(std::string(what) == "link" ? "readLink" : "openFile", path);
  }

  std::error_code rename(const std::string& f, const std::string& t) override {
    before("rename", f, t);
    return FileOps::rename(f, t);
  }
  std::error_code exchange(const std::string& a, const std::string& b) override {
    before("exchange", a, b);
    return FileOps::exchange(a, b);
  }
  std::error_code renameNoReplace(const std::string& f, const std::string& t) override {
    before("renameNoReplace", f, t);
    return FileOps::renameNoReplace(f, t);
  }
  std::error_code link(const std::string& f, const std::string& t) override {
    before("link", f, t);
    return FileOps::link(f, t);
  }
  std::error_code createFile(const std::string& p, int& fd) override {
    before("createFile", p);
    return FileOps::createFile(p, fd);
  }
  std::error_code openForAppending(const std::string& p, int& fd) override {
    before("openForAppending", p);
    return FileOps::openForAppending(p, fd);
  }
  std::error_code flushFolder(const std::string& p) override {
    before("flushFolder", p);
    return FileOps::flushFolder(p);
  }
  std::error_code unlink(const std::string& p) override {
    before("unlink", p);
    return FileOps::unlink(p);
  }
  std::error_code removeTree(const std::string& p) override {
    before("removeTree", p);
    return FileOps::removeTree(p);
  }
  std::error_code lockFile(int fd, const std::string& p) override {
    before("lockFile", p);
    return FileOps::lockFile(fd, p);
  }
  std::error_code listFolder(int fd, const std::string& p, std::vector<FolderEntry>& entries) override {
    before("listFolder", p);
    return FileOps::listFolder(fd, p, entries);
  }

 private:
  void before(const char* op, const std::string& a, const std::string& b = {}) {
    // A call may take the rule's steps on its way.
    std::lock_guard lock(m_);
    const int k = static_cast<int>(calls.size());
    calls.push_back({op, realPath(a), b.empty() ? b : realPath(b)});
    if (k != plan_.swapAt) return;
    if (plan_.kind == SwapKind::exchangeLink) {
      swapped = plan_.link;
      reply = swapper_.swap(plan_.link, "", plan_.decoy, Swapper::exchangeWith);
      return;
    }
    const std::vector<std::string> parts = swappable(shared_, calls.back());
    if (parts.empty()) return;
    if (plan_.kind == SwapKind::fifo) {
      // What the call names: its first path's last part.
      const std::string& named = calls.back().a;
      if (named == shared_ || named.rfind(shared_ + "/", 0) != 0) return;
      swapped = named;
      reply = swapper_.swap(swapped, swapped + ".moved", "", Swapper::fifoAt);
      return;
    }
    swapped = parts[plan_.part % parts.size()];
    // A file's name gets a link to a file of the victim's, a folder's to the folder.
    std::error_code ec;
    const bool folder = fs::is_directory(fs::symlink_status(swapped, ec));
    reply = swapper_.swap(swapped, swapped + ".moved", folder ? canary_ : canary_ + "/notes.txt");
  }

  const Swapper& swapper_;
  const std::string shared_, canary_;
  const SwapPlan plan_;
  std::recursive_mutex m_;
};

// ---- roads ---------------------------------------------------------------------------------

struct Outcome {
  bool finished = false;  // as without a swap; else refused, with
  std::string message;
};

// A fixture made as root: what the road's files lie in, and the road.
struct Scene {
  std::shared_ptr<void> fixture;  // removed with the scene
  std::string dir;                // its temporary folder, with "/"
  std::string shared;             // the folder the group shares
  std::function<Outcome()> road;  // run as the victim, in a process of its own
  std::vector<std::string> held;  // the data root's folders, held from the settings on
};

std::vector<std::string> dataRootFolders(const ParamDict& dct) {
  std::vector<std::string> out;
  for (const char* key : {"rootDir", "modelDir", "splitDir", "diagDir", "classificationDir", "statisticDir",
                          "classificationOutputDir"})
    out.push_back(normalPath(dct.getString(key)));
  return out;
}

Scene trainScene() {
  auto pf = std::make_shared<ProgramFolder>(ProgramFolder::Overrides{
      {"runtimeOptions",
       {{"nEpochsToSkipHEAD", "0"}, {"nEpochsToSkipCHU", "0"}, {"run_CV", "0"}, {"run_kFold", "0"}, {"nLoops", "1"},
        {"trainingFraction", "70.0"}, {"postClassificationAveraging", "1"}}},
      {"Nimbrel", {{"autoDeflateType", "None"}}}});
  auto dct = traintest::dictionaryFor(*pf);
  const std::string a = traintest::writeZev(dct, pf->dir() + "rec/zev_a.bin", {.rows = 24, .state = 0, .seed = 3});
  const std::string b = traintest::writeZev(dct, pf->dir() + "rec/zev_b.bin", {.rows = 24, .state = 1, .seed = 4});
  return {pf, pf->dir(), normalPath(dct->getString("rootDir")),
          [a, b] {
            std::ostringstream out, err;
            TrainCommandLineHooks hooks;
            hooks.random = seededRandomIndex(11);
            const int status = trainCommandLine(
                {"--name", "m1", "--low", a, "--high", b, "--cross-validate", "--kfold", "3"}, out, err, hooks);
            return Outcome{status == 0, err.str()};
          },
          dataRootFolders(*dct)};
}

Scene preprocessScene() {
  auto pf = std::make_shared<ProgramFolder>();
  const auto dct = pf->dictionary();
  RecordingOptions o;
  o.durationSec = 12.0;
  writeRecording(o, loadRecordingSettings(), pf->dir() + "recs", "synth_low_1");
  const std::string recs = normalPath(pf->dir() + "recs");
  return {pf, pf->dir(), recs,
          [recs] {
            std::ostringstream out, err;
            const int status = preprocessCommandLine({recs + "/"}, out, err);
            return Outcome{status == 0, out.str() + err.str()};
          },
          dataRootFolders(*dct)};
}

Scene classifyScene() {
  using namespace classifiertest;
  auto s = std::make_shared<ClassifierSetup>();
  const std::string data = s->program.dir() + "data/";
  writeNamedZev(s->dct, data + "zev_fz.bin", "EEG_Fz", 4);
  writeNamedZev(s->dct, data + "zev_fz2.bin", "EEG_Fz", 3);
  writeModelType(s->models + "m/", "m", "HEADonly", namedAfter(identityModel(), montageColumnNames(*s->dct, "EEG_Fz")));
  return {s, s->program.dir(), normalPath(s->dct->getString("rootDir")),
          [data] {
            std::ostringstream out, err;
            const int status = classifyCommandLine({"--model", "m", data}, out, err);
            return Outcome{status == 0, err.str()};
          },
          dataRootFolders(*s->dct)};
}

// The owner of the live thread: what went wrong, if anything.
class LiveOwner : public ClassifierOwner {
 public:
  void newClassificationResults(const ClassificationResults&) override {
    std::lock_guard lock(m_);
    ++results;
  }
  void outputFailed(const std::string& text) override {
    std::lock_guard lock(m_);
    problems += text + "\n";
  }
  void crashed(const std::string& label) override {
    std::lock_guard lock(m_);
    problems += label + "\n";
  }
  std::mutex m_;
  int results = 0;
  std::string problems;
};

Scene liveScene() {
  using namespace classifiertest;
  auto s = std::make_shared<ClassifierSetup>();
  writeModelType(s->models + "m/", "m", "HEADonly", identityModel());
  return {s, s->program.dir(), normalPath(s->dct->getString("rootDir")), [s] {
            auto dct = s->program.dictionary();
            dct->setEvProps(tinyLayout());
            dct->set("preClassificationSmoothing", 1LL);
            dct->set("modelTypes", std::vector<std::string>{"HEADonly"});
            dct->set("modalities", std::vector<std::string>{"m"});
            try {
              Classifier c(dct, std::nullopt, "live.csv");
              LiveOwner owner;
              c.setupRealTime(owner);
              c.start();
              for (int i = 0; i < 4; ++i) c.appendEV(epoch(0.5 * i), 1.0 + i);
              c.endOfInput();
              c.join();
              return Outcome{owner.problems.empty() && owner.results == 4, owner.problems};
            } catch (const std::exception& e) {
              return Outcome{false, e.what()};
            }
          },
          dataRootFolders(*s->dct)};
}

Scene sessionScene() {
  auto pf = std::make_shared<ProgramFolder>();
  auto dct = pf->dictionary();
  const std::string results = "Time Stamp,HEADonly m MVNPDF,QualityOfData\n0.000000,0.500000,1.000000\n";
  writeFileAtomically(dct->getString("classificationOutputDir") + "classifications_rec1.csv", results);
  writeFileAtomically(dct->getString("classificationOutputDir") + "classifications_zev_rec2.csv", results);
  const std::string root = normalPath(dct->getString("rootDir"));
  return {pf, pf->dir(), root, [pf, root] {
            const std::array<SessionSlot, 3> slots{SessionSlot{"Work", "/models/m"}, SessionSlot{"M2", "None"},
                                                   SessionSlot{"M3", "None"}};
            try {
              writeSession(root + "/sessions/s1", slots, "table\n", pf->dictionary()->getString("classificationOutputDir"),
                           {"/data/rec1.csv", "/data/zev_rec2.csv"});
              return Outcome{true, ""};
            } catch (const std::exception& e) {
              return Outcome{false, e.what()};
            }
          },
          dataRootFolders(*dct)};
}

struct Road {
  const char* name;
  std::function<Scene()> make;
  const char* linked;  // a folder of the shared one that the road goes through, relative
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }
const Road kRoads[] = {
    {"Train", trainScene, "models"},      {"Preprocess", preprocessScene, "preprocessedData"},
    {"Classify", classifyScene, "models"}, {"LiveFile", liveScene, "models"},
    {"SaveSession", sessionScene, "sessions"},
};

// ---- one run of a road -------------------------------------------------------------------

// The victim owns the fixture's settings and the shared folder, which the group may write;
// the fixture's own folder is the group's too, so the shared folder itself can be swapped.
// Returns the canary: a folder of the victim's outside, with files, a folder, a link and a
// name such as a run's temporary.
// With `ownersLink`, every folder and file of the shared one is the other member's, who
// made it first.
std::string prepare(const Scene& s, SwapKind kind = SwapKind::renameAndLink) {
  ::chown(s.dir.c_str(), 0, kSharedGroup);
  ::chmod(s.dir.c_str(), 0775);
  for (const char* mine : {"program", "conf", "root"}) giveTo(s.dir + mine, kVictim);
  shareWithGroup(s.shared, kind == SwapKind::ownersLink ? kOtherMember : kVictim);
  const std::string canary = s.dir + "victim/canary";
  fs::create_directories(canary + "/sub");
  fs::create_directories(canary + "/kFoldTemp");
  writeFileAtomically(canary + "/notes.txt", "the victim's notes\n");
  writeFileAtomically(canary + "/sub/deeper.txt", "more\n");
  writeFileAtomically(canary + "/notes.txt.tmp99@host_1", "looks like a run's temporary\n");
  writeFileAtomically(canary + "/kFoldTemp/converged.txt", "True\n");
  fs::create_symlink("notes.txt", canary + "/own");
  giveTo(s.dir + "victim", kVictim);
  ::chmod((s.dir + "victim").c_str(), 0700);
  return canary;
}

// The victim's own link on the road: `linked` moved to a folder of the victim's
// elsewhere (another disk, as far as the road can tell) with the victim's link at its
// name; beside it the other member's link to the canary. Gives the two links' paths.
std::pair<std::string, std::string> linkOnTheRoad(const Scene& s, const std::string& linked, const std::string& canary) {
  const std::string at = s.shared + "/" + linked, elsewhere = s.dir + "victim/disk/" + linked;
  fs::create_directories(at);
  fs::create_directories(fs::path(elsewhere).parent_path());
  fs::rename(at, elsewhere);
  giveTo(s.dir + "victim/disk", kVictim);
  fs::create_directory_symlink(elsewhere, at);
  ::lchown(at.c_str(), kVictim.uid, kVictim.gid);
  const std::string decoy = normalPath(fs::path(at).parent_path().string()) + "/decoy";
  if (!linkAs(kOtherMember, canary, decoy)) throw std::runtime_error("the other member could not link " + decoy);
  return {at, decoy};
}

struct Trial {
  Outcome outcome;
  std::vector<Call> calls;
  std::string swapped;
  Swapper::Reply reply = Swapper::none;
  std::string failure;  // the victim's process did not end well
};

// Runs the road as the victim with the other member ready to swap as the plan says; a road
// that does not end within `deadline` is killed and failed.
Trial runRoad(const Scene& s, const std::string& canary, const SwapPlan& plan,
              std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const std::string resultFile = s.dir + "victim/result.txt";
  Swapper swapper;
  const pid_t victim = startAs(kVictim, [&] {
    releaseFolderHolds();  // the victim's own, from its own settings
    SwappingOps ops(swapper, s.shared, canary, plan);
    setFileOps(&ops);
    if (plan.kind != SwapKind::renameAndLink)
      setRuleStepHook([&ops](const char* what, const std::string& path) { ops.ruleStep(what, path); });
    Outcome o;
    try {
      o = s.road();
    } catch (const std::exception& e) {
      o = Outcome{false, std::string("escaped: ") + e.what()};
    }
    setFileOps(nullptr);
    setRuleStepHook({});
    std::ofstream r(resultFile, std::ios::binary);
    r << o.finished << "\n" << static_cast<int>(ops.reply) << "\n" << ops.swapped << "\n" << ops.calls.size() << "\n";
    for (const Call& c : ops.calls) r << c.op << "\t" << c.a << "\t" << c.b << "\n";
    r << o.message;
    return r.good() ? 0 : 1;
  });
  Trial t;
  int st = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(victim, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(victim, SIGKILL);
      ::waitpid(victim, &st, 0);
      t.failure = "the road did not end within " + std::to_string(deadline.count()) + " s: it waits";
      return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    t.failure = "the victim's process ended with " + std::to_string(st);
    return t;
  }
  std::istringstream in(readFileText(resultFile));
  int reply = 0;
  size_t n = 0;
  in >> t.outcome.finished >> reply;
  in.ignore();
  std::getline(in, t.swapped);
  in >> n;
  in.ignore();
  t.reply = static_cast<Swapper::Reply>(reply);
  for (size_t i = 0; i < n; ++i) {
    std::string line;
    std::getline(in, line);
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    t.calls.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  t.outcome.message.assign(std::istreambuf_iterator<char>(in), {});
  return t;
}

// The regular files below `folder` (relative to it) and their bytes, the fixture's own
// folder in them written "<dir>/" (one fixture's paths are not another's).
std::map<std::string, std::string> filesBelow(const std::string& folder, const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string bytes = readFileText(it->path().string());
    for (size_t at; (at = bytes.find(dir)) != std::string::npos;) bytes.replace(at, dir.size(), "<dir>/");
    out[fs::relative(it->path(), folder).string()] = bytes;
  }
  return out;
}

// A file name with each digit as "#": names that differ from run to run only in their
// numbers (a time stamp) are one name.
std::string withoutDigits(std::string name) {
  for (char& c : name)
    if (c >= '0' && c <= '9') c = '#';
  return name;
}

// What the run without a swap published below the shared folder: each file by its
// folder (relative) and name, its bytes, and the call that gave it its name (a rename,
// link or swap of it or of a folder above it; -1 for a file made under its own name,
// written as it goes).
struct Published {
  std::string folder, name;  // the name without digits
  std::string bytes;
  int namedAt = -1;
};
std::vector<Published> publishedBy(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after, const std::vector<Call>& calls,
                                   const std::string& shared) {
  std::vector<Published> out;
  for (const auto& [rel, bytes] : after) {
    const auto was = before.find(rel);
    if (was != before.end() && was->second == bytes) continue;
    const fs::path r(rel);
    Published p{r.parent_path().string(), withoutDigits(r.filename().string()), bytes, -1};
    const std::string full = shared + "/" + rel;
    for (size_t i = 0; i < calls.size() && p.namedAt < 0; ++i) {
      const Call& c = calls[i];
      const bool naming = c.op == "rename" || c.op == "renameNoReplace" || c.op == "link" || c.op == "exchange";
      if (naming && (full == c.b || full.rfind(c.b + "/", 0) == 0)) p.namedAt = static_cast<int>(i);
    }
    out.push_back(p);
  }
  return out;
}

// Whether `path` is a regular file reached through no link below the fixture's folder,
// with `bytes` (the fixture's folder written "<dir>/").
bool wholeAt(const std::string& path, const std::string& bytes, const std::string& dir) {
  std::error_code ec;
  for (fs::path p = path; p.string().size() > dir.size(); p = p.parent_path())
    if (fs::is_symlink(fs::symlink_status(p, ec))) return false;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  std::string got = readFileText(path);
  for (size_t at; (at = got.find(dir)) != std::string::npos;) got.replace(at, dir.size(), "<dir>/");
  return got == bytes;
}

// Whether `folder` holds the published file whole: under its name, or, with
// `orNumbered`, under the next free name beside it ("_2" before the extension).
bool wholeIn(const std::string& folder, const Published& p, const std::string& dir, bool orNumbered) {
  const fs::path want(p.name);
  const std::string numbered = want.stem().string() + "_";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = withoutDigits(e.path().filename().string());
    const bool named = name == p.name || (orNumbered && name.rfind(numbered, 0) == 0 && e.path().extension() == want.extension());
    if (named && wholeAt(e.path().string(), p.bytes, dir)) return true;
  }
  return false;
}

// The published file is whole where it now lies: in the folder the swap moved away when
// it lay below it, else in its folder; where the swap took its own name, it may also be
// the file moved away or stand under the next free name.
bool publishedWhole(const std::string& shared, const Published& p, const Trial& t, const std::string& dir) {
  const std::string folder = normalPath(shared + "/" + p.folder);
  const bool moved = t.reply == Swapper::swapped || t.reply == Swapper::movedOnly;
  const fs::path swapped(t.swapped);
  const bool itself = swapped.parent_path().string() == folder && withoutDigits(swapped.filename().string()) == p.name;
  if (itself && moved && wholeAt(t.swapped + ".moved", p.bytes, dir)) return true;
  if (moved && (folder == t.swapped || folder.rfind(t.swapped + "/", 0) == 0) &&
      wholeIn(t.swapped + ".moved" + folder.substr(t.swapped.size()), p, dir, false))
    return true;
  return wholeIn(folder, p, dir, itself);
}

// Whether `message` names `path`, or a path below it (quoted or not).
bool names(const std::string& message, const std::string& path) {
  for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (end == message.size() || std::string("/\"': \n,)").find(message[end]) != std::string::npos) return true;
  }
  return false;
}

// Whether a refusal names what the swap changed: the part swapped (or where it went),
// a path through it, or the paths of the call it came before.
bool namesTheSwap(const std::string& message, const Trial& t, const Call& call) {
  for (const std::string& p : {t.swapped, t.swapped + ".moved", call.a, call.b})
    if (!p.empty() && names(message, p)) return true;
  return false;
}

std::string describe(const Trial& t) {
  static const std::map<char, const char*> said = {{Swapper::swapped, "swapped"},
                                                   {Swapper::planted, "a link planted where nothing stood"},
                                                   {Swapper::movedOnly, "moved away, no link"},
                                                   {Swapper::refused, "the rename refused"},
                                                   {Swapper::none, "nothing to swap"}};
  return std::string(said.at(t.reply)) + " " + t.swapped + "; " + (t.outcome.finished ? "finished" : "refused") +
         ": " + t.outcome.message;
}

class SwapAtAnyStep : public ::testing::TestWithParam<Road> {};

TEST_P(SwapAtAnyStep, LeavesTheVictimsFolderAndFinishesOrRefusesByName) {
  if (!canSwitchUsers()) GTEST_SKIP() << "switching users needs root";
  const Road& road = GetParam();

  // The road without a swap: its calls, and what it publishes.
  std::vector<Call> calls;
  std::vector<Published> published;
  std::string shared;  // of that run: its calls' paths lie below it
  {
    const Scene s = road.make();
    const std::string canary = prepare(s);
    const auto before = filesBelow(s.shared, s.dir);
    const Trial t = runRoad(s, canary, SwapPlan{});
    ASSERT_EQ(t.failure, "");
    ASSERT_TRUE(t.outcome.finished) << t.outcome.message;
    calls = t.calls;
    shared = s.shared;
    published = publishedBy(before, filesBelow(s.shared, s.dir), calls, s.shared);
    ASSERT_FALSE(published.empty());
  }

  // Every call with something to swap and each part of it, in order: all of them when
  // few, else an even stride through them.
  struct Step {
    int call;
    size_t part;
  };
  std::vector<Step> every, steps;
  size_t swappableCalls = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const size_t parts = swappable(shared, calls[i]).size();
    swappableCalls += parts > 0;
    for (size_t p = 0; p < parts; ++p) every.push_back({static_cast<int>(i), p});
  }
  ASSERT_FALSE(every.empty());
  const size_t n = std::min(kSwapsPerRoad, every.size());
  for (size_t j = 0; j < n; ++j) steps.push_back(every[j * every.size() / n]);
  std::printf("%s: %zu calls, %zu with a path in the shared folder, %zu (call, part) steps, %zu swaps\n", road.name,
              calls.size(), swappableCalls, every.size(), steps.size());

  for (const Step& step : steps) {
    const Scene s = road.make();
    const std::string canary = prepare(s);
    const auto canaryBefore = listing(canary);
    const Trial t = runRoad(s, canary, SwapPlan{SwapKind::renameAndLink, step.call, step.part, {}, {}});
    SCOPED_TRACE(std::string(road.name) + ", before call " + std::to_string(step.call) + " (" + calls[step.call].op +
                 "), part " + std::to_string(step.part) + ": " + describe(t));
    ASSERT_EQ(t.failure, "");
    EXPECT_EQ(listing(canary), canaryBefore) << "the victim's folder changed";
    const bool changed = t.reply == Swapper::swapped || t.reply == Swapper::planted || t.reply == Swapper::movedOnly;
    if (!changed) {
      EXPECT_TRUE(t.outcome.finished) << "nothing was swapped";
    }
    // A folder held from the settings on redirects nothing when it is swapped.
    if (changed && std::find(s.held.begin(), s.held.end(), t.swapped) != s.held.end()) {
      EXPECT_TRUE(t.outcome.finished) << "a held folder was swapped";
    }
    if (!t.outcome.finished) {
      ASSERT_LT(static_cast<size_t>(step.call), t.calls.size());
      EXPECT_TRUE(namesTheSwap(t.outcome.message, t, t.calls[step.call])) << "the refusal does not name " << t.swapped;
    }
    for (const Published& p : published) {
      const bool due = t.outcome.finished || (p.namedAt >= 0 && p.namedAt < step.call);
      if (due) {
        EXPECT_TRUE(publishedWhole(s.shared, p, t, s.dir)) << p.folder << "/" << p.name << " is not whole where it lies";
      }
    }
  }
}

// Three more kinds of swap at every step, each in a sample of steps of its own: the
// victim's own link on the road exchanged, in one call, with another member's link to the
// victim's canary (at every step, and just before each read of a link's text, when only
// the descriptor of the link looked at may be read); a FIFO at the name a call or the
// rule is about to open (and in place of each file the road finds in the shared folder);
// every folder of the road made by the other member, who swaps a folder for a link to the
// victim's canary (the owner's link). Whatever the step, the canary stays as it was, the
// road finishes or refuses naming what was changed, and it never waits.
constexpr size_t kStepsPerKind = 16;
// Far more than any of these roads takes, also under the sanitizers: a road still going
// then waits on what was planted.
constexpr std::chrono::seconds kNoWait(30);

struct KindCase {
  const char* name;
  SwapKind kind;
};
void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }
const KindCase kKinds[] = {
    {"ExchangedLink", SwapKind::exchangeLink},
    {"Fifo", SwapKind::fifo},
    {"OwnersLink", SwapKind::ownersLink},
};

class SwapKindAtAnyStep : public ::testing::TestWithParam<std::tuple<Road, KindCase>> {};

TEST_P(SwapKindAtAnyStep, LeavesTheVictimsFolderAndFinishesOrRefusesByNameWithoutWaiting) {
  if (!canSwitchUsers()) GTEST_SKIP() << "switching users needs root";
  const Road& road = std::get<0>(GetParam());
  const SwapKind kind = std::get<1>(GetParam()).kind;
  const std::string label = std::string(road.name) + "/" + std::get<1>(GetParam()).name;

  // A scene as the kind needs it: the victim's link on the road, or the other member's
  // folders.
  struct Made {
    Scene scene;
    std::string canary, link, decoy;
  };
  // For the owner's link: the folders the road makes (relative), made by the other
  // member first; all but a run's own (named by its run) and what the road publishes.
  std::vector<std::string> othersFirst;
  auto make = [&] {
    Made m{road.make(), "", "", ""};
    m.canary = prepare(m.scene, kind);
    if (kind == SwapKind::exchangeLink) std::tie(m.link, m.decoy) = linkOnTheRoad(m.scene, road.linked, m.canary);
    for (const std::string& rel : othersFirst) {
      const std::string folder = m.scene.shared + "/" + rel;
      if (runAs(kOtherMember, [&] { return ::mkdir(folder.c_str(), 02775) == 0 ? 0 : 1; }) != 0)
        throw std::runtime_error("the other member could not make " + folder);
    }
    return m;
  };
  if (kind == SwapKind::ownersLink) {
    const Made m = make();
    const auto folders = [&] {
      std::set<std::string> out;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(m.scene.shared, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory() && !it->is_symlink()) out.insert(fs::relative(it->path(), m.scene.shared).string());
      return out;
    };
    const auto before = folders();
    const Trial t = runRoad(m.scene, m.canary, SwapPlan{kind, -1, 0, {}, {}}, kNoWait);
    ASSERT_EQ(t.failure, "") << label;
    std::set<std::string> published;
    for (const Call& c : t.calls)
      if ((c.op == "rename" || c.op == "renameNoReplace" || c.op == "exchange" || c.op == "link") &&
          c.b.rfind(m.scene.shared + "/", 0) == 0)
        published.insert(c.b.substr(m.scene.shared.size() + 1));
    for (const std::string& rel : folders()) {
      bool ours = before.count(rel) > 0;
      for (const auto& part : fs::path(rel)) ours |= hasRunTag(part.string()) || part.string().find('@') != std::string::npos;
      for (const std::string& p : published) ours |= rel == p || rel.rfind(p + "/", 0) == 0;
      if (!ours) othersFirst.push_back(rel);  // in order: a folder before those below it
    }
    std::printf("%s: %zu folders made by the other member first\n", label.c_str(), othersFirst.size());
  }

  // The road without a swap: it finishes, and its calls.
  std::vector<Call> calls;
  std::vector<std::string> existing;  // the regular files the road finds in the shared folder
  std::vector<std::string> heldFolders;
  std::string shared;
  {
    const Made m = make();
    heldFolders = m.scene.held;
    for (const auto& [rel, bytes] : filesBelow(m.scene.shared, m.scene.dir)) existing.push_back(m.scene.shared + "/" + rel);
    const Trial t = runRoad(m.scene, m.canary, SwapPlan{kind, -1, 0, m.link, m.decoy}, kNoWait);
    ASSERT_EQ(t.failure, "") << label;
    ASSERT_TRUE(t.outcome.finished) << label << ": " << t.outcome.message;
    calls = t.calls;
    shared = m.scene.shared;
  }

  // The steps: for an exchange every call (reads of a link's text for half of them),
  // for a FIFO each call naming something in the shared folder, for the owner's link each
  // (call, part); an even stride through them when there are more. A FIFO also stands
  // in place of each file found there before the road (call -1).
  struct Step {
    int call;
    size_t part;
    std::string file;  // call -1: the file a FIFO replaces before the road
  };
  std::vector<Step> first, every;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const int k = static_cast<int>(i);
    if (kind == SwapKind::exchangeLink) {
      (c.op == "readLink" ? first : every).push_back({k, 0, {}});
    } else if (kind == SwapKind::fifo) {
      if (c.a != shared && c.a.rfind(shared + "/", 0) == 0) every.push_back({k, 0, {}});
    } else {
      for (size_t p = 0; p < swappable(shared, c).size(); ++p) every.push_back({k, p, {}});
    }
  }
  std::vector<Step> steps;
  const size_t reads = std::min(first.size(), kStepsPerKind / 2);
  for (size_t j = 0; j < reads; ++j) steps.push_back(first[j * first.size() / reads]);
  const size_t rest = std::min(kStepsPerKind - std::min(kStepsPerKind, steps.size()), every.size());
  for (size_t j = 0; j < rest; ++j) steps.push_back(every[j * every.size() / rest]);
  if (kind == SwapKind::fifo)
    for (const std::string& f : existing) steps.push_back({-1, 0, f});
  // The owner's link before the road: each folder of the shared one that the road holds
  // from its settings on, or that the other member made first.
  size_t before = kind == SwapKind::fifo ? existing.size() : 0;
  if (kind == SwapKind::ownersLink) {
    std::set<std::string> folders;
    for (const std::string& h : heldFolders)
      if (h.rfind(shared + "/", 0) == 0) folders.insert(h);
    for (const std::string& rel : othersFirst) folders.insert(shared + "/" + rel);
    for (const std::string& f : folders) steps.push_back({-1, 0, f});
    before = folders.size();
  }
  if (kind == SwapKind::exchangeLink) {
    EXPECT_FALSE(first.empty()) << label << ": the road read no link";
  }
  ASSERT_FALSE(steps.empty()) << label;
  std::printf("%s: %zu calls, %zu reads of a link, %zu steps to choose from, %zu swaps\n", label.c_str(), calls.size(),
              first.size(), first.size() + every.size() + before, steps.size());

  for (const Step& step : steps) {
    const Made m = make();
    const auto canaryBefore = listing(m.canary);
    Trial t;
    if (step.call < 0) {
      const std::string file = m.scene.shared + step.file.substr(shared.size());
      const int made = runAs(kOtherMember, [&] {
        if (::rename(file.c_str(), (file + ".moved").c_str()) != 0) return 1;
        return (kind == SwapKind::fifo ? ::mkfifo(file.c_str(), 0666) : ::symlink(m.canary.c_str(), file.c_str())) == 0 ? 0 : 2;
      });
      ASSERT_EQ(made, 0) << file;
      t = runRoad(m.scene, m.canary, SwapPlan{kind, -1, 0, m.link, m.decoy}, kNoWait);
      t.swapped = file;
      t.reply = Swapper::swapped;
    } else {
      t = runRoad(m.scene, m.canary, SwapPlan{kind, step.call, step.part, m.link, m.decoy}, kNoWait);
    }
    const std::string where = step.call < 0 ? std::string(kind == SwapKind::fifo ? "a FIFO" : "the owner's link") +
                                                  " in place of " + step.file + " before the road"
                                            : "before call " + std::to_string(step.call) + " (" + calls[step.call].op + " " +
                                                  calls[step.call].a + ")";
    SCOPED_TRACE(label + ", " + where + ": " + describe(t));
    EXPECT_EQ(t.failure, "");
    if (!t.failure.empty()) {
      // Every later step would wait out the deadline as well.
      ADD_FAILURE() << label << ": the steps after this one are not tried";
      break;
    }
    EXPECT_EQ(listing(m.canary), canaryBefore) << "the victim's folder changed";
    const bool changed = t.reply == Swapper::swapped || t.reply == Swapper::planted || t.reply == Swapper::movedOnly;
    if (!changed) {
      EXPECT_TRUE(t.outcome.finished) << "nothing was swapped";
    }
    if (!t.outcome.finished) {
      const Call none;
      const Call& call = step.call >= 0 && static_cast<size_t>(step.call) < t.calls.size() ? t.calls[step.call] : none;
      bool named = namesTheSwap(t.outcome.message, t, call) || (!m.decoy.empty() && names(t.outcome.message, m.decoy));
      // A FIFO where the road looks for its inputs may be left out of them: the road then
      // names the folder it found none in.
      if (step.call < 0) named |= names(t.outcome.message, fs::path(t.swapped).parent_path().string());
      EXPECT_TRUE(named) << "the refusal does not name " << t.swapped;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SwapKindAtAnyStep, ::testing::Combine(::testing::ValuesIn(kRoads), ::testing::ValuesIn(kKinds)),
                         [](const ::testing::TestParamInfo<std::tuple<Road, KindCase>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Roads, SwapAtAnyStep, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nimbrel

#endif
