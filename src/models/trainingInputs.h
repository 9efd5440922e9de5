#pragma once
// Checks of the epoch vector files a training is asked to use, made before anything is
// written. Each problem is a text for the user naming the file given, never a copy.
#include <memory>
#include <optional>
#include <string>

#include "config/fileOps.h"
#include "config/paramDict.h"

namespace nimbrel {

// What an epoch vector file holds, read whole (not its header alone, so a file cut
// short is found).
struct EpochFileFacts {
  std::string path;
  long long rows = 0, columns = 0;
  std::string montage, heog, veog, featureNames;
  // The file as it was opened (by the rule) and read: what a training copies, never the
  // name again.
  std::shared_ptr<const FileDescriptor> opened;
};

// The facts, or the problem: no such file, a folder, anything but a regular file (a pipe
// is refused at once), a link the rule does not follow, not an epoch vector file, damaged
// or cut short. Reading replaces the dictionary's epoch-vector layout.
std::optional<EpochFileFacts> readEpochFileFacts(const std::string& file, const std::shared_ptr<ParamDict>& dct,
                                                 std::string& problem);

// The files of one training must share one layout, montage and EOG correction: the
// problem of `g` against `first`, if any.
std::optional<std::string> agreementProblem(const EpochFileFacts& first, const EpochFileFacts& g);

}  // namespace nimbrel
