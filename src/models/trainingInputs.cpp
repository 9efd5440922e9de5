/*
 * Turns one epoch vector file into a set of facts, or into a text saying why it cannot be used,
 * and compares two such sets. Reading and comparing are separate calls: the caller reads each file
 * and holds it against the first one. The comparison is by plain equality, so agreement with the
 * first means agreement among all. The file stays open inside the facts, ready for a later copy.
 */
#include "models/trainingInputs.h"

#include <system_error>

#include "config/folderHold.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {

std::optional<EpochFileFacts> readEpochFileFacts(const std::string& file, const std::shared_ptr<ParamDict>& dct,
                                                 std::string& problem) {
  // Opened once, by the rule and without waiting; read and later copied from what was
  // opened here.
  auto opened = std::make_shared<FileDescriptor>();
  if (const RuleRefusal r = openInputByRule(file, *opened)) {
    struct stat st {};
    // A refusal can concern a folder on the way to the file, so this text is used only when r.at
    // is the file itself. A missing parent folder falls through to the last case.
    if (r.code == std::errc::no_such_file_or_directory && r.at == plainPathText(file))
      problem = inQuotes(file) + ": no such file";
    else if (r.code == StandingError::notRegularFile && !statByRule(r.at, st) && S_ISDIR(st.st_mode))
      problem = inQuotes(file) + " is a folder, not an epoch vector file";
    else if (r.code == StandingError::notRegularFile && r.at == plainPathText(file))
      problem = inQuotes(file) + " is not a regular file";
    else
      problem = "cannot read " + inQuotes(file) + ": " + r.textFor(file);
    return std::nullopt;
  }
  EpochFileFacts g;
  g.path = file;
  try {
    OpenZEV f(*opened, file, dct);
    if (f.error()) {
      problem = f.errorDetail().empty() ? inQuotes(file) + ": " + f.error().text : f.errorDetail();
      return std::nullopt;
    }
    g.rows = f.nRows();
    g.columns = f.nColumns();
    // Absent values get a fixed text, so a file without heog and one storing "None" count as
    // equal, and blanks around the montage cause no disagreement.
    g.montage = std::string(trim(f.sMontage().value_or("")));
    g.heog = f.heog().value_or("None");
    g.veog = f.veog().value_or("None");
    g.featureNames = f.featureNames().value_or("");
    f.close();
  } catch (const std::system_error& e) {
    problem = "cannot read " + inQuotes(file) + ": " + e.code().message();
    return std::nullopt;
  }
  g.opened = std::move(opened);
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
