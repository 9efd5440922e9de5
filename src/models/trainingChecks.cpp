#include "models/trainingChecks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"
#include "models/modelName.h"
#include "models/trainer.h"
#include "models/trainingRoad.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// A real folder holding nothing but this model's feature list files, for a road that
// reuses them.
bool holdsOnlyFeatureLists(const fs::path& folder, const std::string& model) {
  // Looked at and listed through one hold: a real folder, never a link at its name.
  FileDescriptor parent;
  std::string leaf;
  if (openParentByRule(folder.string(), parent, leaf)) return false;
  const FileDescriptor held = openSubfolderAt(parent, leaf);
  std::vector<FolderEntry> entries;
  if (!held.isOpen() || fileOps().listFolder(held.fd(), folder.string(), entries)) return false;
  const std::string lists[] = {lastPathPart(featureListFileName("", kHeadOnly, model)),
                               lastPathPart(featureListFileName("", kHeadChu, model))};
  for (const FolderEntry& e : entries)
    if (std::find(std::begin(lists), std::end(lists), e.name) == std::end(lists) || e.type != FolderEntry::file)
      return false;
  return !entries.empty();
}

std::optional<std::string> presentAt(const TrainingRequest& r, const fs::path& p) {
  if (p.filename().string() == r.model && r.reusesFeatureLists && holdsOnlyFeatureLists(p, r.model))
    return std::nullopt;
  std::error_code ec;
  if (fs::is_regular_file(p / "model files.txt", ec)) {
    if (r.forBox) return std::string("This model name already exists\nPlease choose another name.");
    return "This model name already exists: " + inQuotes(p.string()) + ". Please choose another name.";
  }
  return inQuotes(p.string()) + " exists already and is no model folder; please choose another name.";
}

// The folder is made when missing, and a file can be made in it now.
std::optional<std::string> writableFolderProblem(const std::string& role, const std::string& dir) {
  std::error_code ec;
  FileDescriptor folder;
  if (const RuleRefusal r = makeFolderByRule(dir, folder)) {
    const std::string why = r.code == std::errc::not_a_directory ? std::string("it is no folder") : r.code.message();
    if (r.at != withoutTrailingSlash(dir)) return "Cannot make the " + role + " folder " + inQuotes(dir) + ": " + r.text();
    return "Cannot make the " + role + " folder " + inQuotes(dir) + ": " + why;
  }
#ifndef _WIN32
  // Made and removed in the folder just opened, not by its name again.
  const std::string probe = temporarySibling(".write-test");
  FileDescriptor made(::openat(folder.fd(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made.isOpen()) return "Cannot write into the " + role + " folder " + inQuotes(dir) + ": " + std::strerror(errno);
  made.close();
  ::unlinkat(folder.fd(), probe.c_str(), 0);
#else
  try {
    fs::remove(createNewFile(temporarySibling((fs::path(dir) / ".write-test").string())).path, ec);
  } catch (const std::exception& e) {
    return "Cannot write into the " + role + " folder " + inQuotes(dir) + ": " + e.what();
  }
#endif
  return std::nullopt;
}

// How much longer than a training copy's name the longest name made from it is: a
// validation's classification output under its temporary name
// ("classifications_<base>.csv.<run tag>", room left for the tag's counter to grow).
long copyDerivedExtra() { return 16 + 1 + static_cast<long>(runUniqueTag().size()) + 3; }

}  // namespace

std::optional<std::string> modelPresentProblem(const TrainingRequest& r) {
  const std::string wanted = lower(r.model);
  // Names that differ only in case are the same folder on some file systems.
  std::vector<FolderEntry> entries;
  (void)listFolderByRule(r.modelsDir, entries);
  for (const FolderEntry& e : entries)
    if (lower(e.name) == wanted) return presentAt(r, fs::path(r.modelsDir) / e.name);
  // A models folder that cannot be listed still answers for the name itself.
  const fs::path exact = fs::path(r.modelsDir) / r.model;
  std::error_code e;
  if (fs::exists(fs::symlink_status(exact, e))) return presentAt(r, exact);
  return std::nullopt;
}

TrainingCheck checkTrainingRequest(const TrainingRequest& r, const std::shared_ptr<ParamDict>& dct) {
  TrainingCheck c;
  auto refuse = [&](std::string problem) {
    c.problem = std::move(problem);
    return c;
  };
  if (auto problem = modelNameProblem(r.model)) return refuse(*problem);
  if (auto problem = modelNameLengthProblem(r.model, {r.modelsDir, dct->getString("diagDir")}))
    return refuse(*problem);
  if (auto problem = modelPresentProblem(r)) return refuse(*problem);

  // The files, their agreement and the names of their copies.
  const std::string outputDir = dct->getString("classificationDir");
  const long copyLimit = std::min(fileNameLimitIn(r.modelsDir), fileNameLimitIn(outputDir));
  std::map<std::string, const TrainingInput*> byCopy;
  bool allRead = true;
  for (const TrainingInput& in : r.inputs) {
    // "model files.txt" keeps one file per line and the copies take the name: a line end
    // or another control character would cut it.
    for (const std::string* name : {&in.given, &in.epochFile})
      if (std::any_of(name->begin(), name->end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u < 0x20 || u == 0x7F;
          }))
        return refuse(inQuotes(*name) + ": a training input's name may hold no control character; rename the file");
    std::shared_ptr<const FileDescriptor> opened;
    if (in.madeLater) {
      allRead = false;
    } else {
      std::string problem;
      auto facts = readEpochFileFacts(in.epochFile, dct, problem);
      if (!facts) return refuse(problem);
      opened = facts->opened;
      c.facts.push_back(std::move(*facts));
      if (auto disagreement = agreementProblem(c.facts.front(), c.facts.back())) return refuse(*disagreement);
      c.epochs[in.state == 0 ? 0 : 1] += c.facts.back().rows;
    }
    const std::string copy = trainingCopyName(in.epochFile, in.state);
    if (auto [it, fresh] = byCopy.emplace(copy, &in); !fresh) {
      const std::string& a = it->second->given;
      if (r.forBox)
        return refuse("These recordings would share the training copy " + boundedText(copy) + ":\n" + boundedText(a) +
                      "\n" + boundedText(in.given) + "\nPlease choose recordings with different names.");
      return refuse(inQuotes(a) + " and " + inQuotes(in.given) + " would both become the training copy " +
                    inQuotes(copy));
    }
    if (const long extra = copyDerivedExtra(); static_cast<long>(copy.size()) + extra > copyLimit)
      return refuse(inQuotes(in.given) + ": its training copy " + inQuotes(copy) + " is " +
                    formatInt(static_cast<long long>(copy.size())) + " characters long; here it may have " +
                    formatInt(copyLimit - extra) +
                    " at most, so that the files named after it stay within the file system's limit of " +
                    formatInt(copyLimit) + " characters for one name.");
    // "model files.txt" keeps the files found again from any working folder.
    c.sources[copy] = plainPathText(fs::absolute(in.epochFile).string());
    c.copies.push_back(copy);
    if (opened) c.opened[copy] = std::move(opened);
  }
  for (const TrainingInput& low : r.inputs) {
    if (low.state != 0) continue;
    for (const TrainingInput& high : r.inputs) {
      if (high.state == 0) continue;
      std::error_code ec;
      if (fs::equivalent(low.given, high.given, ec)) {
        if (r.forBox)
          return refuse("This recording is chosen for both states:\n" + boundedText(high.given) +
                        "\nPlease choose it for one state only.");
        return refuse(inQuotes(high.given) + " is given for the low and for the high state");
      }
    }
  }

  // What the steps will ask of the files and the settings.
  if (r.kFold && allRead && !r.inputs.empty()) {
    const long long fewest = std::min(c.epochs[0], c.epochs[1]);
    if (*r.kFold < 2 || *r.kFold > fewest)
      return refuse(r.kFoldName + ": k-fold validation needs from 2 to " + formatInt(fewest) +
                    " folds (the fewer epochs of one state)");
  }
  if (const std::string method = dct->getString("autoDeflateType"); method != "None") {
    std::string e = deflateThreshold({1.0, 0.5}, method, dct->getFloat("deflateArg")).error;
    std::replace(e.begin(), e.end(), '\n', ' ');
    if (!e.empty())
      return refuse("autoDeflateType " + inQuotes(method) + " with deflateArg " +
                    formatShortest(dct->getFloat("deflateArg")) + ": " + e);
  }

  // The folders publishing writes into, so that no finished model is left unpublished.
  struct Folder {
    const char* role;
    std::string dir;
    bool used;
  };
  const Folder folders[] = {
      {"models", r.modelsDir, true},
      {"diagnostic", dct->getString("diagDir"), true},
      {"statistic", dct->getString("statisticDir"), r.crossValidate},
      {"classification output", outputDir, r.crossValidate || r.kFold.has_value()},
  };
  for (const Folder& f : folders)
    if (f.used)
      if (auto problem = writableFolderProblem(f.role, f.dir)) return refuse(*problem);
  return c;
}

}  // namespace nimbrel
