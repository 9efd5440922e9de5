#include "models/trainingInputs.h"

#include <filesystem>
#include <system_error>

#include "config/numtext.h"
#include "config/textUtil.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace fs = std::filesystem;

std::optional<EpochFileFacts> readEpochFileFacts(const std::string& file, const std::shared_ptr<ParamDict>& dct,
                                                 std::string& problem) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (!fs::exists(st)) {
    problem = inQuotes(file) + ": no such file";
    return std::nullopt;
  }
  if (fs::is_directory(st)) {
    problem = inQuotes(file) + " is a folder, not an epoch vector file";
    return std::nullopt;
  }
  if (!fs::is_regular_file(st)) {
    problem = inQuotes(file) + " is not a regular file";
    return std::nullopt;
  }
  EpochFileFacts g;
  g.path = file;
  try {
    OpenZEV f(file, dct);
    if (f.error()) {
      problem = f.errorDetail().empty() ? inQuotes(file) + ": " + f.error().text : f.errorDetail();
      return std::nullopt;
    }
    g.rows = f.nRows();
    g.columns = f.nColumns();
    g.montage = std::string(trim(f.sMontage().value_or("")));
    g.heog = f.heog().value_or("None");
    g.veog = f.veog().value_or("None");
    g.featureNames = f.featureNames().value_or("");
    f.close();
  } catch (const std::system_error& e) {
    problem = "cannot read " + inQuotes(file) + ": " + e.code().message();
    return std::nullopt;
  }
  return g;
}

std::optional<std::string> agreementProblem(const EpochFileFacts& first, const EpochFileFacts& g) {
  if (g.columns != first.columns)
    return inQuotes(g.path) + " holds epoch vectors of " + formatInt(g.columns) + " values, " + inQuotes(first.path) +
           " of " + formatInt(first.columns) + ": the files were preprocessed with different layouts";
  if (g.montage != first.montage)
    return inQuotes(g.path) + " has the montage " + inQuotes(g.montage) + ", " + inQuotes(first.path) + " " +
           inQuotes(first.montage);
  if (g.heog != first.heog || g.veog != first.veog)
    return inQuotes(g.path) + " and " + inQuotes(first.path) + " were corrected with different EOG removal formulas";
  return std::nullopt;
}

}  // namespace nimbrel
