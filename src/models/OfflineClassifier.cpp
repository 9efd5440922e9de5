#include "models/OfflineClassifier.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>

#include "config/failureText.h"
#include "config/getParams.h"
#include "config/textUtil.h"
#include "models/classifier.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
OfflineClassifier::OfflineClassifier(OfflineClassifierOwner* parent, OfflineClassifierOwner* reports)
    : parent_(parent), reports_(reports ? reports : parent) {}

std::string OfflineClassifier::outputStem(const std::string& zevFile) {
  std::string base = fileExt(std::filesystem::path(zevFile).filename().string()).first;
  if (base.rfind("zev_", 0) == 0) base.erase(0, 4);
  return base + ".csv";
}

std::optional<std::string> OfflineClassifier::sharedOutputProblem(const std::vector<std::string>& zevFiles,
                                                                 const std::vector<std::string>& shown) {
  std::map<std::string, std::size_t> byOutput;
  for (std::size_t i = 0; i < zevFiles.size(); ++i) {
    const auto [at, fresh] = byOutput.emplace(outputStem(zevFiles[i]), i);
    if (fresh) continue;
    const auto name = [&](std::size_t k) { return inQuotes(k < shown.size() ? shown[k] : zevFiles[k]); };
    return name(at->second) + " and " + name(i) + " would both be classified into " +
           inQuotes("classifications_" + at->first);
  }
  return std::nullopt;
}

void OfflineClassifier::report(const std::string& text) {
  if (reports_) reports_->ExecuteCommand({"error", text});
}

void OfflineClassifier::progress(std::size_t index, std::size_t count, const std::string& file, double fraction) {
  if (reports_) reports_->classificationProgress({index, count, file, fraction});
}

std::vector<ClassifiedFile> OfflineClassifier::classifyFiles(std::shared_ptr<ParamDict> spip) {
  const std::vector<std::string> files = spip->getStringList("classificationFiles");
  std::vector<ClassifiedFile> outcome(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) outcome[i].zevFile = files[i];
  const std::vector<std::string> shown = shown_.size() == files.size() ? shown_ : files;
  // The user's name first; the epoch vector file where it is not the user's own.
  const auto named = [&](std::size_t i, const std::string& what) {
    return shown[i] == files[i] ? what : inQuotes(shown[i]) + ": " + what;
  };
  // One input's rows would replace another's.
  if (const auto clash = sharedOutputProblem(files, shown)) {
    for (auto& f : outcome) f.problem = *clash;
    report(*clash);
    return outcome;
  }

  // The layout of the first file whose head can be read (opening it makes it the
  // dictionary's layout); files before it cannot be classified.
  std::size_t first = 0;
  for (; first < files.size(); ++first) {
    try {
      OpenZEV head(files[first], spip, "r", true);
      const std::string& why = head.error().text;
      if (!head.error() || (why != kZevBadFileType && why != kZevWrongVersion)) break;
      outcome[first].problem = named(first, head.errorDetail());
    } catch (const std::exception& e) {
      outcome[first].problem = named(first, "Cannot open " + inQuotes(files[first]) + ": " + failureText(e));
    }
    report(*outcome[first].problem);
  }
  if (first == files.size()) return outcome;

  Classifier classifier(spip);
  classifier.setOutputOpener(opener_);
  const long long lenVector = classifier.layout().lenVector;
  // Rows in file order, handed to the classifier where they lie; kept from chunk to chunk.
  OpenZEV::RowMatrix rows;
  std::vector<float> times;
  bool warned = false;

  const auto stopping = [&] { return stopRequested_ && stopRequested_(); };
  for (std::size_t i = first; i < files.size(); ++i) {
    ClassifiedFile& done = outcome[i];
    const std::string& file = files[i];
    if (stopping()) {
      for (std::size_t j = i; j < files.size(); ++j) outcome[j].problem = kStopped;
      break;
    }
    progress(i, files.size(), file, 0.0);
    std::unique_ptr<OpenZEV> zev;
    bool small = false;
    try {
      // A sound file is read in pieces that stay in cache while their rows are classified;
      // a damaged one in the reader's own chunks, which its reports and skipped rows follow.
      zev = std::make_unique<OpenZEV>(file, spip, "r", false, IniArg{}, OpenZEV::kCachePieceBytes);
      if (zev->error()) zev = std::make_unique<OpenZEV>(file, spip);
      small = !zev->error();
    } catch (const std::exception& e) {
      done.problem = named(i, "Cannot open " + inQuotes(file) + ": " + failureText(e));
      report(*done.problem);
      continue;
    }
    if (!zev->error() && zev->nColumns() == lenVector) {
      // Columns of the right count can still hold other features (another montage or
      // other settings); the names tell.
      const auto names = Classifier::headerColumnNames(zev->featureNames().value_or(""), zev->nColumns());
      if (const auto wrong = classifier.featureNamesProblem(names, inQuotes(shown[i]))) {
        done.problem = *wrong;
        report(*done.problem);
        zev->close();
        progress(i, files.size(), file, 1.0);
        continue;
      }
    }
    const std::string stem = outputStem(file);
    try {
      classifier.openLogfile(stem);
    } catch (const OutputFileError& e) {
      done.problem = e.what();
      report(*done.problem);
      zev->close();
      progress(i, files.size(), file, 1.0);
      continue;
    }
    done.outputFile = classifier.outputFilename();

    if (classifier.issueWarning && parent_ && !warned && zev->sMontage() &&
        zev->sMontage()->find("ECG_ECG") != std::string::npos) {
      warned = true;
      parent_->modelTypeWarning();
    }
    classifier.restartSmoothing();

    if (zev->nColumns() != lenVector && !zev->error()) {
      // Rows of another length cannot be read with the first file's layout.
      done.problem = named(i, inQuotes(file) + ": epoch vectors of " + std::to_string(zev->nColumns()) +
                                  " values, where the first file's have " + std::to_string(lenVector));
      report(kIncompatible);
    } else {
      const long long total = zev->remainingRows();
      long long seen = 0;
      bool reported = false;
      // Progress goes out per chunk of the reader's own size, whatever the pieces.
      const long long perChunk =
          small ? std::max<long long>(1, OpenZEV::kBufferLimit / std::max<long long>(1, 8 * zev->nColumns())) : 0;
      long long chunksReported = 0;
      while (zev->remainingRows() > 0) {
        const long long before = zev->remainingRows();
        seen += zev->readRows(rows, times);
        if (zev->error()) {
          report(kIncompatible);
          reported = true;
        } else {
          for (Eigen::Index r = 0; r < rows.rows() && !done.problem; ++r) {
            if (stopping()) {
              done.problem = kStopped;
              break;
            }
            const std::span<const double> row(rows.row(r).data(), static_cast<std::size_t>(rows.cols()));
            const double t = static_cast<std::size_t>(r) < times.size() ? static_cast<double>(times[static_cast<std::size_t>(r)]) : 0.0;
            classifier.classifyEpochVector(row, t);
            ++done.epochs;
          }
        }
        const bool last = zev->remainingRows() <= 0 || zev->remainingRows() >= before;
        if (!small) {
          progress(i, files.size(), file, total > 0 ? static_cast<double>(seen) / static_cast<double>(total) : 1.0);
        } else {
          for (; (chunksReported + 1) * perChunk <= seen || (last && chunksReported * perChunk < seen);
               ++chunksReported) {
            const long long upto = std::min(seen, (chunksReported + 1) * perChunk);
            progress(i, files.size(), file, total > 0 ? static_cast<double>(upto) / static_cast<double>(total) : 1.0);
          }
        }
        if (zev->remainingRows() >= before || done.problem) break;  // a reader that no longer moves on
      }
      if (zev->error()) {
        if (!reported) report(kIncompatible);
        done.problem = named(i, zev->errorDetail());
      }
    }
    if (done.problem && *done.problem == kStopped) {
      classifier.discardLogfile();
      done.outputFile.clear();
      zev->close();
      for (std::size_t j = i + 1; j < files.size(); ++j) outcome[j].problem = kStopped;
      break;
    }
    if (done.problem && !keepFailed_) {
      // Not classified whole: an older output of this name stays as it was.
      classifier.discardLogfile();
      done.outputFile.clear();
      zev->close();
      progress(i, files.size(), file, 1.0);
      continue;
    }
    if (const auto failed = classifier.closeLogfile()) {
      // It is this file's failure; unless the file took its name, nothing stands under it.
      if (!classifier.outputStands()) done.outputFile.clear();
      done.problem = done.problem ? *done.problem + "; " + *failed : *failed;
      report(*failed);
    }
    zev->close();
    progress(i, files.size(), file, 1.0);
  }
  return outcome;
}

}  // namespace nimbrel
