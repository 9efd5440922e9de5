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
// copied where the target lies on another device. What cannot be published is never
// lost: the private folder keeps just those outputs (scratch and training copies go) and
// is kept (renamed to "<tag>.kept") and named in unpublished(). Unpublished, the
// destructor removes the private folder with everything in it, so a run that publishes
// nothing leaves nothing elsewhere. A folder of the model's name that already holds
// anything is never touched.
//
// Before the model moves, the private folder gets "publishing/": where each output goes
// and the model's "model files.txt". A clean-up that finds a dead run's folder holding it
// (the run was killed while publishing) looks whether that model stands: if not, the
// folder goes as any dead run's; if so, the outputs not yet published are kept the same
// way and said once in cleanUpLines(), never deleted. The k-fold scratch model is
// replaced under a lock of its own: swapped in whole, or where its folder cannot be
// renamed (a lower layer of an overlay file system) file by file into the standing
// folder, which a clean-up finishes should the run die half-way.
//
// A private folder is always made new. While it exists the run holds a lock on it and
// on its model name (advisory locks the system lets go when the process dies), so a
// second run of the same name on these models is refused up front, and a clean-up
// tells a live run's folder from a dead one's by its lock alone, whatever process
// namespace or machine either runs in. Private folders of dead runs (SIGKILL, a crash)
// go when the next run starts, and so do their name locks (never while a run takes one).
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/paramDict.h"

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
  PrivateModelFolder(const std::string& modelsDir, const std::string& model);
  ~PrivateModelFolder();
  PrivateModelFolder(const PrivateModelFolder&) = delete;
  PrivateModelFolder& operator=(const PrivateModelFolder&) = delete;

  // The folder that stands in for the models folder (ends in "/").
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
  void adoptFeatureLists();

  // Moves the model into place; "" on success or the reason (the private folder then
  // goes as on any failure). Once the model is in place the rest is moved; what cannot
  // be moved is told in unpublished() and kept. Published whole, the private folder is
  // removed. Without `kFoldAsked` a k-fold scratch model that cannot replace the standing
  // one is no failure: that folder stays as it was and notes() says so.
  std::string publish(bool kFoldAsked = true);
  // Removes the private folder now (also done by the destructor unless published).
  void discard() noexcept;
  bool published() const { return published_; }

  // Where a file written under the private folder went on publish (where it is kept
  // when it could not be published).
  std::string publishedPath(const std::string& privatePath) const;
  // One line per output that could not be published: what, where to, why, and where it
  // is kept. Empty when everything was published.
  const std::vector<std::string>& unpublished() const { return unpublished_; }
  // Lines to tell that are no failure of this run (the k-fold scratch model left as it
  // was by a run that did not validate k-fold).
  const std::vector<std::string>& notes() const { return notes_; }
  // One line per dead run's folder that this run's clean-up kept (where, how large).
  const std::vector<std::string>& cleanUpLines() const { return cleanUpLines_; }

 private:
  struct Failure {
    std::string what, target, reason, privatePath;
  };
  void publishKFold(bool asked);
  void publishData();
  void keepUnpublished();
  void releaseName() noexcept;
  bool settleDeadRun(const std::string& folder);
  std::string common() const;

  struct RealDirs {
    std::string diag, classification, classificationOutput, statistic;
  };
  std::string finalModelsDir_, model_, privateDir_, modelsDir_, dataDir_;
  bool published_ = false, redirected_ = false;
  RealDirs real_;
  std::map<std::string, std::string> adopted_;  // file of the final folder -> its bytes
  std::map<std::string, std::string> moved_;    // private path -> published path
  std::vector<Failure> failures_;
  std::vector<std::string> unpublished_, notes_, cleanUpLines_;
  RunFolder run_;
  HeldFile nameLock_;
  std::string nameLockPath_;
  bool kept_ = false;
};

}  // namespace nimbrel
