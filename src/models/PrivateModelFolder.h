#pragma once
// A model folder that appears whole or not at all. The training road builds it under a
// folder private to the run, modelsDir + "trainingTemp/" + a run-unique tag + "/", which
// stands in for the models folder during the run: the model is built in
// <private>/<model>/ and the k-fold scratch model in <private>/kFoldTemp/, so the model
// keeps its own name in every file and in the diagnostic folder. publish() renames the
// model folder to modelsDir + model + "/" (and replaces the k-fold scratch folder of the
// models folder); otherwise the destructor removes the private folder with everything in
// it. A folder of the model's name that already holds anything is never touched. Private
// folders left by runs of this machine that died (SIGKILL, a crash) go when the next
// run starts.
#include <map>
#include <string>

namespace nimbrel {

class PrivateModelFolder {
 public:
  // Creates the models folder when missing and the private folder; throws
  // std::runtime_error naming the folder that cannot be made.
  PrivateModelFolder(const std::string& modelsDir, const std::string& model);
  ~PrivateModelFolder();
  PrivateModelFolder(const PrivateModelFolder&) = delete;
  PrivateModelFolder& operator=(const PrivateModelFolder&) = delete;

  // The folder that stands in for the models folder (ends in "/").
  const std::string& modelsDir() const { return privateDir_; }
  // Where the model is built: modelsDir() + model + "/".
  std::string folder() const { return privateDir_ + model_ + "/"; }
  // Where it is published: the real models folder + model + "/".
  std::string finalFolder() const { return finalModelsDir_ + model_ + "/"; }

  // Copies the feature list files already standing in the model's final folder (and the
  // k-fold scratch model's) into the private folder, for a road that reuses the last
  // lists. A final folder holding just those files, unchanged, is replaced on publish.
  void adoptFeatureLists();

  // Moves the model into place; "" on success or the reason (the private folder then
  // goes as on any failure). Published once, the private folder is removed.
  std::string publish();
  // Removes the private folder now (also done by the destructor unless published).
  void discard() noexcept;
  bool published() const { return published_; }

 private:
  std::string finalModelsDir_, model_, privateDir_;
  bool published_ = false;
  std::map<std::string, std::string> adopted_;  // file of the final folder -> its bytes
};

}  // namespace nimbrel
