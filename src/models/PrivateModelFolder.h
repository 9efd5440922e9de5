#pragma once
// Everything one training run writes before it publishes, in a folder private to the run:
// modelsDir + "trainingTemp/" + a run-unique tag + "/". Inside it,
//   models/  stands in for the models folder: the model is built in models/<model>/ and
//            the k-fold scratch model in models/kFoldTemp/, so the model keeps its own
//            name in every file;
//   data/    stands in for the data root (redirect()): the training copies, the split and
//            fold files, feature reduction's copies, the validations' classification
//            outputs, the diagnostic folder and the statistic file.
// publish() renames the model folder to modelsDir + model + "/"; from then on the model
// stands, and the k-fold scratch model (replaced whole, never mixed with another run's),
// the statistic file (under a free name, never replacing another run's), the
// validations' outputs and the diagnostic files move to their places: renamed, or
// copied where the target lies on another device. A move whose rename worked but whose
// folder could not be flushed took its name all the same: told in notFlushed(), and
// the rest goes on. Unpublished, the private folder goes with everything in it, so a
// run that publishes nothing leaves nothing elsewhere. A folder of the model's name that
// already holds anything is never touched.
//
// What becomes of the private folder is decided in one place (settle), for this run and
// for a clean-up that finds a dead run's folder alike. Before the model moves, the folder
// gets "publishing/": where each output goes and the model's "model files.txt". Once the
// run is over, a folder is removed only when nothing in it is claimed: outputs that could
// not be published once the model stands, and adopted feature lists that could not be put
// back, are kept (the folder trimmed to them and renamed "<tag>.kept", out of every
// clean-up's reach); a replacement of "kFoldTemp" that is neither done nor undone keeps
// the folder under its run's name, for the next clean-up to finish from its scratch. A
// clean-up finding a dead run's folder settles it the same way and says once what it kept.
//
// A private folder is its user's alone (mode 0700) and always made new; the run holds it
// open, and publishes, keeps or removes it only while its name still gives that folder.
// Every path of the run inside it goes through that hold (RunFolder::heldPath()), so a
// rename of the folder or a link put at its name never redirects what the run writes;
// what is shown to the user names the folder by its real path (shown()).
// A clean-up settles only this user's dead runs (another user's folder cannot be looked
// into, so it is left alone), reads and trims them through its hold on them, and of a
// dead run's record it follows only what names this data root's own folders; nothing in
// a dead run's folder is followed unless all of it is this user's own. While it exists
// the run holds a lock inside its folder and one on its model name (advisory locks the
// system lets go when the process dies), so a second run of the same name on these
// models is refused up front, and a clean-up tells a live run's folder from a dead one's
// by the lock inside alone, whatever process namespace or machine either runs in. Private folders of dead runs (SIGKILL, a crash)
// go when the next run starts, and so do their name locks (never while a run takes one).
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/paramDict.h"
#include "models/kFoldReplacement.h"

namespace nimbrel {

// Another live run is training a model of this name with these models.
class ModelNameInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PrivateModelFolder {
 public:
  // Creates the models folder when missing and the private folder; throws
  // ModelNameInUse, or std::runtime_error naming the folder that cannot be made.
  // `settings`, when given, names the folders this run publishes to (as redirect()
  // reads them): a dead run's record counts only where it names those (without them,
  // plain folders beside the models folder, as a data root lays them out).
  PrivateModelFolder(const std::string& modelsDir, const std::string& model, const ParamDict* settings = nullptr);
  // finish().
  ~PrivateModelFolder();
  PrivateModelFolder(const PrivateModelFolder&) = delete;
  PrivateModelFolder& operator=(const PrivateModelFolder&) = delete;

  // The folder that stands in for the models folder (ends in "/"); like every path
  // inside the private folder, good only in this process while the run lasts.
  const std::string& modelsDir() const { return modelsDir_; }
  // Where the model is built: modelsDir() + model + "/".
  std::string folder() const { return modelsDir_ + model_ + "/"; }
  // Where it is published: the real models folder + model + "/".
  std::string finalFolder() const { return finalModelsDir_ + model_ + "/"; }
  const std::string& model() const { return model_; }
  // The real models folder.
  const std::string& finalModelsDir() const { return finalModelsDir_; }

  // Points `dct`'s models folder, data root, diagnostic, classification output and
  // statistic folders into the private folder (creating them), and remembers the
  // real ones as the places to publish to.
  void redirect(ParamDict& dct);

  // Copies the feature list files already standing in the model's final folder (and the
  // k-fold scratch model's) into the private folder, for a road that reuses the last
  // lists. A final folder holding just those files, unchanged, is replaced on publish.
  // Without `kFoldAsked`, k-fold lists that cannot be read are not adopted (notes() says
  // so once); a model list that cannot be read throws, naming it.
  void adoptFeatureLists(bool kFoldAsked = true);

  // Moves the model into place; "" on success or the reason (the private folder then
  // goes as on any failure, keeping only adopted lists that could not be put back). Once
  // the model is in place the rest is moved; what cannot be moved is told in
  // unpublished() and kept. Without `kFoldAsked` a k-fold scratch model that cannot
  // replace the standing one is no failure: notes() says what became of that folder.
  std::string publish(bool kFoldAsked = true);
  // The run is over: its private folder goes unless something in it is claimed (kept, or
  // left for a clean-up, as publish() told), and the name is let go. Also done by the
  // destructor; once only.
  void finish() noexcept;
  bool published() const { return published_; }

  // Where a file written under the private folder went on publish (where it is kept
  // when it could not be published); "" when it stands nowhere this run can tell.
  std::string publishedPath(const std::string& privatePath) const;
  // `text` (a path, a message) with the private folder's paths as the user finds them:
  // under the folder's real name, or its kept name once kept.
  std::string shown(const std::string& text) const;
  // One line per output that could not be published: what, where to, why, and where it
  // is kept. Empty when everything was published.
  const std::vector<std::string>& unpublished() const { return unpublished_; }
  // One line per output that took its name but whose folder could not be flushed (the
  // system's reason): published, yet not known to be on the device.
  const std::vector<std::string>& notFlushed() const { return notFlushed_; }
  // Lines to tell that are no failure of this run (what became of "kFoldTemp" in a run
  // that did not validate k-fold, k-fold lists not adopted).
  const std::vector<std::string>& notes() const { return notes_; }
  // One line per dead run's folder that this run's clean-up kept (where, how large).
  const std::vector<std::string>& cleanUpLines() const { return cleanUpLines_; }

  // Where a run's outputs go, as its folder's "publishing/" records it.
  struct Targets {
    std::string model, models, statistic, output, diagnostic;
    bool kFold = false, kFoldAsked = false;
    unsigned long long kFoldDev = 0, kFoldIno = 0;
  };

 private:
  struct Failure {
    std::string what, target, reason, privatePath;
    bool many = false;  // a folder of them
    // A link or anything but the run's own where its file or folder was (`standing` says
    // what, at the private path `foundAt`): left as found, nothing behind it moved.
    std::error_code standing{};
    std::string foundAt{};
  };
  // What a run's folder holds that must outlive the run.
  struct Claims {
    bool modelStands = false;     // outputs not yet published are kept
    std::set<std::string> kept;   // private paths the run said it keeps
  };
  // What became of a run's folder.
  struct Settled {
    // taken: its name no longer gave the run's folder (`found` stood there instead);
    // nothing went through that name.
    enum How { removed, kept, left, taken } how = removed;
    std::string found;
    std::string folder;             // kept, left: where it lies now (ends in "/")
    std::error_code keptRefused;    // left: why it could not take the kept name
    std::error_code keptNotFlushed; // kept: its folder could not be flushed
    // A "kFoldTemp" replacement finished (or tried once more) here.
    std::optional<KFoldReplacement> kFold;
    // The adopted lists that a failed model move had set aside.
    bool listsAside = false;
    std::error_code listsNotBack, listsNotFlushed;
  };
  // The one place that removes, keeps or leaves a run's folder once its run is over.
  // `dir` is the folder's path for the work (its held path, for this run's own).
  Settled settle(RunFolder& run, const std::string& dir, const std::optional<Targets>& targets, const Claims& claims);
  bool settleDeadRun(RunFolder& dead);
  // Whether a dead run's record names this data root's own folders and a plain model
  // name; its output folders that are not the root's own are cleared and named in
  // `ignored`. The models folder and the model are rewritten as this run names them.
  bool ownTargets(Targets& t, std::vector<std::string>& ignored) const;
  // `lockRefused`, when given, gets why the lock could not be taken (nothing was tried then).
  KFoldReplacement replaceKFoldLocked(const std::string& scratch, const std::string& target,
                                      const std::string& marker, std::error_code* lockRefused = nullptr);

  // The steps of publish().
  std::string refusalOfTakenFolder() const;
  std::string refusalBeforePublishing(bool& adoptedOnly);
  std::string writeTargets(bool kFoldAsked);
  std::string moveModel(bool adoptedOnly);
  void publishKFold();
  void publishData();
  void publishFile(const std::string& what, const std::string& from, const std::string& to, bool newName);
  // A file of the run's folder to publish, found by listOutputs() in a folder held open.
  struct Output {
    std::string what, below, from, to;
    std::shared_ptr<FileDescriptor> folder;
  };
  struct OutputKind {
    const char* one;   // "the statistic file"
    const char* many;  // "the statistic files"
  };
  void listOutputs(const std::string& below, const std::string& to, const OutputKind& kind, bool deep,
                   std::vector<Output>& found);
  // Opens privateDir_ + below, never through a link, in the run's own folder (not one
  // that took its name since); `at` names what was found instead.
  std::error_code openRunFolder(const std::string& below, FileDescriptor& folder, std::string& at) const;
  // Lines for what this run's own settling came to.
  void tell(const Settled& s);
  void noteNotFlushed(const std::string& what, const std::string& name, std::error_code why);

  void releaseName() noexcept;
  std::string common() const;

  struct RealDirs {
    std::string diag, classification, classificationOutput, statistic;
  };
  std::string finalModelsDir_, model_, privateDir_, modelsDir_, dataDir_;
  bool published_ = false, redirected_ = false, settled_ = false, kFoldAsked_ = true;
  RealDirs real_;
  std::optional<RealDirs> known_;  // the folders the settings name, when given
  std::optional<Targets> targets_;  // written into "publishing/"
  std::optional<KFoldReplacement> kFold_;  // this run's replacement of "kFoldTemp"
  std::error_code kFoldLockRefused_;       // its lock could not be taken
  std::string modelFailure_;
  std::map<std::string, std::string> adopted_;  // file of the final folder -> its bytes
  std::map<std::string, std::string> moved_;    // private path -> published path
  std::vector<Failure> failures_;
  std::vector<std::string> unpublished_, notFlushed_, notes_, cleanUpLines_;
  RunFolder run_;
  std::string keptFolder_;  // where it was kept (ends in "/")
  HeldFile nameLock_;
  std::string nameLockPath_;
};

}  // namespace nimbrel
