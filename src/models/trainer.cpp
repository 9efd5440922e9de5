/*
 * Trains two-state PLS classifiers from epoch vector files and can shorten their feature lists
 * before training again. The constructor reads one feature list per model type and model; train
 * then reads the files once, keeps the columns those lists use, marks unusable rows, and builds,
 * checks and saves a classifier for each pair. deflate ranks the weights of a saved model,
 * rewrites its lists and ends in train. The steps share trainingDataFiles_, modalities_,
 * featureLists_ and sources_, so these must agree before train starts. Refused data or models come
 * back as message text, while unusable feature list files throw.
 */
#include "models/trainer.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/largeBuffer.h"
#include "config/numtext.h"
#include "config/textUtil.h"
#include "models/modelName.h"
#include "models/modelVectorFiles.h"
#include "models/mvnpdf.h"
#include "models/trainingStop.h"
#include "models/pls.h"
#include "recordings/OpenZEV.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Packs a map from training file name to source into the record form that the constructor unpacks
// into sources_. The keys must be bare file names, because writeModelFilesTxt looks them up by the
// last path part.
RecordPtr makeRawZevTrainingFiles(const std::map<std::string, std::string>& sources) {
  auto r = std::make_shared<Record>();
  for (const auto& [name, source] : sources) r->fields[name] = source;
  return r;
}

// A dataSource in the parameters wins over the one in the ini file; the result names the
// "channels." section whose node types are used.
std::vector<std::string> configuredNodeTypes(const ParamDict& dct, const iniParser& ini) {
  const std::string source =
      dct.contains("dataSource") ? dct.getString("dataSource") : ini.get("runtimeOptions", "dataSource");
  return ini.getStringList("channels." + source, "nodeTypes");
}

// Result of readTrainingFiles. Row r of truth belongs to row r of the blocks laid end to end in
// file order. When error is not empty, blocks holds just the files finished before it, while truth
// may already count rows of the file that failed.
struct TrainClassifier::TrainingRows {
  std::string error;
  std::optional<std::string> montage, heog, veog;
  long long lenVector = 0;
  std::vector<Eigen::MatrixXd> blocks;  // per file: its rows (the kept columns only)
  std::vector<std::vector<signed char>> fileTruth;  // per file: one mark per model
  GroundTruth truth;                                // per row of all blocks
};

// The order matters: readFeatureLists needs modelTypes_, modalities_ and the closing slash of
// modelDir_, so it runs last.
TrainClassifier::TrainClassifier(std::shared_ptr<ParamDict> dct, std::shared_ptr<const iniParser> ini)
    : dct_(std::move(dct)), ini_(std::move(ini)) {
  if (!dct_) throw std::invalid_argument("TrainClassifier needs a parameter dictionary");
  if (!ini_) ini_ = openINI();
  trainingDataFiles_ = dct_->getStringList("trainingDataFiles");
  // The entry is optional: a missing one, one of another type or a null record leaves sources_
  // empty, which matters only once writeModelFilesTxt needs a source.
  if (auto raw = dct_->find("rawZevTrainingFiles"); raw && std::holds_alternative<RecordPtr>(*raw)) {
    if (const RecordPtr& rec = std::get<RecordPtr>(*raw))
      for (const auto& [name, v] : rec->fields) sources_[name] = value::asString(v, "rawZevTrainingFiles");
  }
  modelDir_ = dct_->getString("modelDir");
  if (!modelDir_.empty() && modelDir_.back() != '/') modelDir_ += '/';
  // Model names become folder names, so an unusable one is refused before makeDir touches the
  // disk.
  modalities_ = dct_->getStringList("modalities");
  for (const auto& model : modalities_)
    if (auto problem = folderNameProblem(model)) throw std::invalid_argument(*problem);
  modelTypes_ = dct_->getStringList("modelTypes");
  // Without ECG_ECG in the montage the configured model types are replaced by the head-only type.
  if (!contains(dct_->getStringList("montage"), "ECG_ECG")) modelTypes_ = {kHeadOnly};
  nodeTypes_ = configuredNodeTypes(*dct_, *ini_);
  // Milliseconds to seconds: 1500 becomes 1.5, the unit in which readTrainingFiles compares the
  // second flag column.
  flagLimit_ = dct_->getFloat("maxTotalDroppedPackets_ms") / 1000.0;
  makeDir(modelDir_);
  readFeatureLists(modelDir_);
}

// Missing lines are parsed as empty text. The exception carries no path, since only lines are
// known here; both callers catch it and add the file name.
FeatureListColumns TrainClassifier::resetFeatureList(const std::vector<std::string>& lines) {
  auto c = parseFeatureListLines(lines.size() > 0 ? lines[0] : "", lines.size() > 1 ? lines[1] : "");
  if (!c) throw std::runtime_error("line 1 is not a bracketed list of column indices");
  return *c;
}

// Reads a list for each pair of the current modelTypes_ and modalities_, so it has to run again
// whenever either changes. The old lists go first, and references handed out by featureList or
// featureColumns end with them.
void TrainClassifier::readFeatureLists(const std::string& modelDir) {
  std::string dir = modelDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  featureLists_.clear();
  for (const auto& type : modelTypes_) {
    for (const auto& model : modalities_) {
      const std::string path = featureListFileName(dir, type, model);
      FeatureList fl;
      fl.lines = readTextLines(path);
      try {
        fl.columns = resetFeatureList(fl.lines).indices;
      } catch (const std::runtime_error& e) {
        throw std::runtime_error("feature list file " + inQuotes(path) + ": " + e.what());
      }
      featureLists_[{type, model}] = std::move(fl);
    }
  }
}

// A pair that was not read throws instead of yielding an empty list, which would pass for a model
// without features. The reference points into featureLists_ and lasts until the next
// readFeatureLists.
const TrainClassifier::FeatureList& TrainClassifier::featureList(const std::string& modelType,
                                                                const std::string& model) const {
  auto it = featureLists_.find({modelType, model});
  if (it == featureLists_.end())
    throw std::out_of_range("no feature list read for " + boundedText(modelType) + " of model " + boundedText(model));
  return it->second;
}

const std::vector<long long>& TrainClassifier::featureColumns(const std::string& modelType,
                                                              const std::string& model) const {
  return featureList(modelType, model).columns;
}

// The marks are the characters after the last underscore of the name without its extension, one
// per model in the order of modalities_. With three models, "run_01x.bin" gives kLow, kHigh and
// kNoState; with two it throws, because the count must match.
std::vector<signed char> TrainClassifier::getGroundTruth(const std::string& filename) const {
  const std::string base = fileExt(filename).first;
  const auto at = base.rfind('_');
  const std::string part = at == std::string::npos ? base : base.substr(at + 1);
  if (part.size() != modalities_.size())
    throw std::invalid_argument("training file " + inQuotes(filename) + ": ground truth " + inQuotes(part) + " has " +
                                std::to_string(part.size()) + " characters for " +
                                std::to_string(modalities_.size()) + " models");
  std::vector<signed char> marks;
  for (char c : part) {
    if (c == '0')
      marks.push_back(kLow);
    else if (c == '1')
      marks.push_back(kHigh);
    else if (c == 'x')
      marks.push_back(kNoState);
    else
      throw std::invalid_argument("training file " + inQuotes(filename) + ": ground-truth character '" +
                                  std::string(1, c) + "' is not 0, 1 or x");
  }
  return marks;
}

// Chooses the nodes whose variance and flag columns can disqualify a row for this model type. A
// type other than the two named here is judged by all configured nodes.
std::vector<std::string> TrainClassifier::nodesFor(const std::string& modelType) const {
  if (modelType == kHeadOnly) return {"HEAD"};
  if (modelType == kHeadChu) return {"HEAD", "CHU"};
  return nodeTypes_;
}

// Columns count from zero, so a vector length of 100 allows 0 to 99. The lists of all pairs are
// tested, and an empty result means that they fit.
std::string TrainClassifier::checkColumnsFit(long long lenVector) const {
  for (const auto& [key, fl] : featureLists_) {
    for (long long c : fl.columns) {
      if (c < 0 || c >= lenVector)
        return "Feature list file " + inQuotes(featureListFileName(modelDir_, key.first, key.second)) +
               " uses column " + formatInt(c) + " beyond the epoch vector length " + formatInt(lenVector);
    }
  }
  return {};
}

// With a null pointer whole rows are kept; otherwise block column k holds file column
// (*columns)[k]. The usability tests run on the full row in both cases, since the variance and
// flag columns need not be among the kept ones. Problems found in a file are returned in error,
// but a malformed file name makes getGroundTruth throw.
TrainClassifier::TrainingRows TrainClassifier::readTrainingFiles(const std::vector<long long>* columns) {
  TrainingRows out;
  const long long nTypes = static_cast<long long>(modelTypes_.size());
  const long long nModels = static_cast<long long>(modalities_.size());
  out.truth.nTypes = nTypes;
  out.truth.nModels = nModels;
  std::vector<Eigen::Index> cols;
  if (columns) cols.assign(columns->begin(), columns->end());
  // One piece buffer for every file, rows in file order.
  OpenZEV::RowMatrix piece;
  std::vector<float> pieceTimes;

  for (size_t fi = 0; fi < trainingDataFiles_.size(); ++fi) {
    // Asked once per file here and once per pair in train, so a stop request takes effect between
    // these units of work.
    throwIfTrainingStopped();
    const std::string& path = trainingDataFiles_[fi];
    std::unique_ptr<OpenZEV> f;
    // Only a std::system_error from opening turns into a returned message; other exceptions go on
    // to the caller.
    try {
      // Pieces that stay in cache from the read to the checks and the gather below.
      f = std::make_unique<OpenZEV>(path, dct_, "r", false, IniArg(ini_), OpenZEV::kCachePieceBytes);
    } catch (const std::system_error& e) {
      out.error = "cannot open epoch vector file " + inQuotes(path) + ": " + e.code().message();
      return out;
    }
    const long long length = f->nColumns();
    // The first file sets the vector length, montage and EOG formulas that the later files must
    // match, because all rows end up in one matrix.
    if (fi == 0) {
      out.lenVector = length;
      out.montage = f->sMontage();
      out.heog = f->heog();
      out.veog = f->veog();
    }
    // Each check overwrites the one before; none failing, the reader's own error stands.
    std::string error = f->error() ? f->errorDetail() : std::string();
    if (length != out.lenVector)
      error = "Incompatable epoch vector lengths, L != vectorLength " + formatInt(length) + " " +
              formatInt(out.lenVector);
    if (f->sMontage() != out.montage) error = "Incompatable montages";
    if (f->heog() != out.heog || f->veog() != out.veog) error = "Incompatable EOG removal formulas";
    // Has to pass before the gather below, which indexes each piece with these columns and would
    // otherwise reach past the end of the row.
    if (error.empty() && columns) error = checkColumnsFit(out.lenVector);
    if (!error.empty()) {
      out.error = error;
      return out;
    }
    const EvPropsPtr layout = dct_->evProps();  // the file's own layout, as the reader stored it
    const std::vector<signed char> fileMarks = getGroundTruth(path);
    const long long n = f->nRows();
    // Number of rows from earlier files, and so the place of this file's first row in truth.
    const long long first = out.truth.rows;
    out.truth.rows += n;
    // One mark per row, type and model: 100 rows, 3 types and 2 models take 600 marks.
    out.truth.marks.resize(static_cast<size_t>(out.truth.rows * nTypes * nModels));
    // Every row starts with the marks from the file name, the same for each type; the tests below
    // can only turn them into kNoState.
    for (long long r = 0; r < n; ++r)
      for (long long t = 0; t < nTypes; ++t)
        for (long long m = 0; m < nModels; ++m) out.truth.at(first + r, t, m) = fileMarks[static_cast<size_t>(m)];

    // Piece by piece, so that only the kept columns of a whole file are ever held.
    Eigen::MatrixXd block(n, columns ? static_cast<Eigen::Index>(cols.size()) : length);
    // Hundreds of megabytes in all: huge pages save most of the faults of the first touch.
    adviseHugePages(block.data(), static_cast<std::size_t>(block.size()) * sizeof(double));
    // Rows of this file already stored. Together with first it turns a row of the piece into a row
    // of truth.
    long long at = 0;
    while (f->remainingRows() > 0) {
      const Eigen::Index m = f->readRows(piece, pieceTimes);
      // Checked before the piece is used, so a failed read adds neither marks nor a block.
      if (f->error()) {
        out.error = f->errorDetail();
        return out;
      }
      // Not a number, or beyond +-5e50, anywhere in the row: unusable for every type.
      Eigen::Array<bool, Eigen::Dynamic, 1> sound(m);
      for (Eigen::Index r = 0; r < m; ++r) {
        const double* v = piece.row(r).data();
        bool ok = true;
        // A NaN compares false and an infinity exceeds the limit, so both clear ok just as an
        // oversized number does.
        for (long long c = 0; c < length; ++c) ok &= std::abs(v[c]) <= kValueLimit;  // no early exit: vectorised
        sound(r) = ok;
      }
      for (long long t = 0; t < nTypes; ++t) {
        // Each type starts again from sound, so a node that spoils a row for one type does not
        // count against a type that leaves this node out.
        Eigen::Array<bool, Eigen::Dynamic, 1> usable = sound;
        for (const auto& node : nodesFor(modelTypes_[static_cast<size_t>(t)])) {
          // A node missing from the file's layout cannot disqualify anything.
          if (!layout->hasNode(node)) continue;
          const NodeLayout& e = layout->node(node);
          // The range is half open: varstart 10 and varend 14 test columns 10 to 13. One value
          // above the node's threshold is enough to reject the row, and an empty range rejects
          // none.
          if (e.varend > e.varstart)
            usable = usable && (piece.middleCols(e.varstart, e.varend - e.varstart).array() <= e.varThreshold)
                                   .rowwise()
                                   .all();
          // Two neighbouring columns are read, so both must lie inside the row. Each is cut to a
          // whole number first: a first value of 0.9 counts as 0 and passes, and with a limit of
          // 1.5 a second value of 1.9 counts as 1 and passes while 2.0 fails.
          if (e.flagstart + 1 < length) {
            for (Eigen::Index r = 0; r < m; ++r)
              if (std::trunc(piece(r, e.flagstart)) != 0.0 || std::trunc(piece(r, e.flagstart + 1)) > flagLimit_)
                usable(r) = false;
          }
        }
        // A rejected row stays in the block and loses only its marks for this type, in every
        // model. Removing it would shift the later rows against truth and against the other types.
        for (Eigen::Index r = 0; r < m; ++r)
          if (!usable(r))
            for (long long mm = 0; mm < nModels; ++mm) out.truth.at(first + at + r, t, mm) = kNoState;
      }
      if (columns)
        block.middleRows(at, m) = piece(Eigen::all, cols);
      else
        block.middleRows(at, m) = piece;
      at += m;
    }
    f->close();
    // fileTruth and blocks grow together, once per finished file, so both share the index of
    // trainingDataFiles_; writeModelFilesTxt depends on that.
    out.fileTruth.push_back(fileMarks);
    out.blocks.push_back(std::move(block));
  }
  return out;
}

// Returns the full rows of all files in one matrix, with rows unusable for modelType marked
// kNoState. After an error the message is in ev.error and the rows are those of the files finished
// before it.
TrainClassifier::EpochVectors TrainClassifier::readEpochVectors(const std::string& modelType) {
  // The marks of every type are set while reading; only this type's are kept.
  const std::vector<std::string> keep = modelTypes_;
  const bool listed = contains(modelTypes_, modelType);
  TrainingRows data = readTrainingFiles(nullptr);
  EpochVectors ev;
  ev.error = data.error;
  ev.montage = data.montage;
  ev.heog = data.heog;
  ev.veog = data.veog;
  long long rows = 0;
  for (const auto& b : data.blocks) rows += b.rows();
  // Sized once for all files, so the blocks can be copied in without growing the matrix.
  ev.rows.resize(rows, data.lenVector);
  long long at = 0;
  for (const auto& b : data.blocks) {
    ev.rows.middleRows(at, b.rows()) = b;
    at += b.rows();
  }
  ev.truth = data.truth;
  // Types other than the one asked for keep their files' marks.
  long long row = 0;
  for (size_t fi = 0; fi < data.blocks.size(); ++fi) {
    for (Eigen::Index r = 0; r < data.blocks[fi].rows(); ++r, ++row)
      for (long long t = 0; t < ev.truth.nTypes; ++t) {
        // The asked type keeps the marks that the row tests left; the others get their file's
        // marks back, which undoes the kNoState set for rejected rows.
        if (listed && keep[static_cast<size_t>(t)] == modelType) continue;
        for (long long m = 0; m < ev.truth.nModels; ++m) ev.truth.at(row, t, m) = data.fileTruth[fi][static_cast<size_t>(m)];
      }
  }
  return ev;
}

TrainClassifier::ExpandedWeights TrainClassifier::getAllRowNames(const Eigen::MatrixXd& weights,
                                                                 const std::string& model,
                                                                 const std::string& modelType) const {
  const FeatureList& fl = featureList(modelType, model);
  const std::string path = featureListFileName(modelDir_, modelType, model);
  ExpandedWeights out;
  if (fl.lines.size() < 6) throw std::runtime_error("feature list file " + inQuotes(path) + " has no line 6");
  const std::string all = std::string(trim(fl.lines[5]));
  size_t start = 0;
  // Empty names are kept, since a name's position is its column number: "a,,c" gives three names
  // and c stays at 2.
  for (;;) {
    const auto at = all.find(',', start);
    out.names.push_back(all.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // Weight row i belongs to list entry i, so unequal counts would pair weights with the wrong
  // features.
  if (static_cast<long long>(fl.columns.size()) != weights.rows())
    throw std::runtime_error("feature list file " + inQuotes(path) + " lists " + std::to_string(fl.columns.size()) +
                             " columns for " + std::to_string(weights.rows()) + " weight rows");
  out.weights = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(out.names.size()), weights.cols());
  for (size_t i = 0; i < fl.columns.size(); ++i) {
    const long long c = fl.columns[i];
    if (c < 0 || c >= static_cast<long long>(out.names.size()))
      throw std::runtime_error("feature list file " + inQuotes(path) + ": column " + std::to_string(c) +
                               " lies beyond the " + std::to_string(out.names.size()) + " names of line 6");
    out.weights.row(c) = weights.row(static_cast<Eigen::Index>(i));
  }
  return out;
}

// Records what a model was trained from, in the layout that readModelFilesTxt parses; the two
// headings must stay the same in both. An exception from copying the defaults file reaches the
// caller, unlike one from the per-user file.
std::string TrainClassifier::writeModelFilesTxt(const TrainingRows& data, const std::string& model,
                                                const std::string& crossValidationScore) {
  std::string low, high;
  for (size_t fi = 0; fi < data.fileTruth.size(); ++fi) {
    const signed char mark = data.fileTruth[fi].empty() ? kNoState : data.fileTruth[fi][0];
    // A file without a state is listed under neither heading.
    if (mark == kNoState) continue;
    const std::string name = lastPathPart(trainingDataFiles_[fi]);
    // Writes the source instead of the training file itself, which may be a copy in the temp
    // folder.
    auto it = sources_.find(name);
    if (it == sources_.end())
      throw std::runtime_error("training file " + inQuotes(trainingDataFiles_[fi]) + " has no entry in rawZevTrainingFiles");
    (mark == kLow ? low : high) += it->second + "\n";
  }
  std::string text = "Low Files\n" + low + "High Files\n" + high;
  text += "Montage\n" + data.montage.value_or("") + "\n";
  text += "HEOG removal formula\n" + data.heog.value_or("") + "\n";
  text += "VEOG removal formula\n" + data.veog.value_or("") + "\n";
  text += "Cross Validation Score = " + crossValidationScore + "\n";
  const std::string folder = modelFolder(model);
  writeFileAtomically(folder + "model files.txt", text);
  try {
    copyFileAtomically(dct_->getString("userDir") + "Nimbrel.ini", folder + "Nimbrel.ini");
  } catch (const std::exception&) {
    // The per-user file is optional.
  }
  copyFileAtomically(dct_->getString("homeDir") + "Nimbrel_defaults.ini", folder + "Nimbrel_defaults.ini");
  return {};
}

namespace {

// The classifier factors both state covariances when it loads a model, so a model it
// would refuse is not made. A state of no more epochs than latent vectors has a singular
// covariance, which rounding may or may not let through the factorisation: it is refused
// by its count, whatever the rounding.
std::optional<std::string> stateCovarianceProblem(const PlsModel& mdl, const Eigen::VectorXd& Y, long long nLVs) {
  const struct {
    const Eigen::MatrixXd& cov;
    signed char mark;
    const char* name;
  } states[] = {{mdl.lowCov, kLow, "low"}, {mdl.highCov, kHigh, "high"}};
  for (const auto& s : states) {
    // Y holds the marks themselves as doubles, so comparing with the mark counts the epochs of
    // that state.
    const long long n = (Y.array() == static_cast<double>(s.mark)).count();
    const std::string has = std::string("the ") + s.name + " state has " + formatInt(n) + " training epochs";
    // With 2 latent vectors, 2 epochs are refused and 3 go on to the factorisation.
    if (n <= nLVs)
      return has + ", too few for its covariance in " + formatInt(nLVs) + " latent vectors (at least " +
             formatInt(nLVs + 1) + ").";
    // The factors are thrown away; the call serves only to find out whether the factorisation
    // fails.
    try {
      precalc_mvnpdf_params(s.cov);
    } catch (const mvnpdfError& e) {
      return has + " and " + e.what() + ".";
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns empty text on success, otherwise the reason for stopping. Pairs are built and saved one
// after another, so files of pairs finished before a refusal stay on disk.
std::string TrainClassifier::train(bool writeMdltxt, const std::string& crossValidationScore) {
  const long long nLVs = dct_->getInt("nLatentVectors");
  if (nLVs != 2)
    return "nLatentVectors is " + formatInt(nLVs) + ": a model needs 2 latent vectors for its boundary and scores.";
  // Repeats the constructor's check because deflate replaces modalities_ with a name taken from a
  // path.
  for (const auto& model : modalities_)
    if (auto problem = folderNameProblem(model)) return *problem;

  // Every column any model type uses, read once per training.
  std::set<long long> unionSet;
  // The set leaves the columns sorted and without duplicates, as the binary search below requires.
  // Lists [2,5] and [5,9] give [2,5,9], and the second list then finds its columns at positions 1
  // and 2.
  for (const auto& [key, fl] : featureLists_) unionSet.insert(fl.columns.begin(), fl.columns.end());
  const std::vector<long long> unionCols(unionSet.begin(), unionSet.end());
  TrainingRows data = readTrainingFiles(&unionCols);
  if (!data.error.empty()) return data.error;

  // The settings are read once ahead of the loops, so every pair is built with the same values.
  const std::string diagDir = dct_->getString("diagDir");
  const bool saveText = dct_->getBool("saveTextModels");
  const int smoothingLen = static_cast<int>(dct_->getInt("smoothingLen"));
  const int replaceNoisy = static_cast<int>(dct_->getInt("replaceNoisyTrainingData"));
  const double sdLimit = dct_->getFloat("trainingDataStDevLimit");
  const std::string norm = dct_->getString("mvnpdfNormalize");
  const double lf = dct_->getFloat("limitFactor");
  const bool normOut = dct_->getBool("normalizedOutput");
  const bool lvsOut = dct_->getBool("latentVectorSpaceOutput");
  const bool compressedOut = dct_->getBool("compressedDataOutput");
  const long long meanOfMeans = dct_->getBool("meanOfMeans") ? 1 : 0;

  // Loops by index because mi and ti also address the marks in truth, which follow the order of
  // modalities_ and modelTypes_.
  for (size_t mi = 0; mi < modalities_.size(); ++mi) {
    const std::string& model = modalities_[mi];
    const std::string folder = modelFolder(model);
    for (size_t ti = 0; ti < modelTypes_.size(); ++ti) {
      throwIfTrainingStopped();
      const std::string& type = modelTypes_[ti];
      const std::vector<long long>& cols = featureList(type, model).columns;
      // Position of each listed column within the blocks, which hold the union and not the file's
      // own columns. Each search finds an exact match, since every list went into the union.
      std::vector<Eigen::Index> pos(cols.size());
      for (size_t j = 0; j < cols.size(); ++j)
        pos[j] = std::lower_bound(unionCols.begin(), unionCols.end(), cols[j]) - unionCols.begin();

      // Counted first so that X and Y get their final size at once, and a pair without usable rows
      // ends here before anything is allocated.
      long long kept = 0;
      for (long long r = 0; r < data.truth.rows; ++r)
        if (data.truth.at(r, static_cast<long long>(ti), static_cast<long long>(mi)) != kNoState) ++kept;
      if (kept == 0) return "No valid epochs.";

      Eigen::MatrixXd X(kept, static_cast<Eigen::Index>(cols.size()));
      adviseHugePages(X.data(), static_cast<std::size_t>(X.size()) * sizeof(double));
      Eigen::VectorXd Y(kept);
      // row counts every row and follows truth, while out counts the rows already placed in X. If
      // a first block of 5 rows loses one, the next block starts at row 5 of truth but at row 4 of
      // X.
      long long row = 0, out = 0;
      std::vector<Eigen::Index> rowsKept;
      for (const auto& block : data.blocks) {
        rowsKept.clear();
        for (Eigen::Index r = 0; r < block.rows(); ++r, ++row) {
          const signed char mark = data.truth.at(row, static_cast<long long>(ti), static_cast<long long>(mi));
          if (mark == kNoState) continue;
          // rowsKept has not yet grown for this row, so its size is the row's place within the
          // block's share of X.
          Y(out + static_cast<long long>(rowsKept.size())) = mark;
          rowsKept.push_back(r);
        }
        // Column by column: both matrices are stored by columns.
        const auto nKept = static_cast<Eigen::Index>(rowsKept.size());
        // When no row was dropped, whole columns can be copied in one go instead of being picked
        // row by row.
        const bool allRows = nKept == block.rows();
        for (size_t j = 0; j < pos.size(); ++j) {
          const double* src = block.col(pos[j]).data();
          double* dst = X.col(static_cast<Eigen::Index>(j)).data() + out;
          if (allRows) {
            std::copy(src, src + nKept, dst);
          } else {
            for (Eigen::Index i = 0; i < nKept; ++i) dst[i] = src[rowsKept[static_cast<size_t>(i)]];
          }
        }
        out += nKept;
      }

      PlsModel mdl;
      try {
        pls builder(smoothingLen, {kLow, kHigh}, replaceNoisy, sdLimit);
        // X is given up here to spare a second copy of a large matrix and must not be used
        // afterwards; Y is still needed for the covariance check.
        mdl = builder.generateMVNPDFVectors(std::move(X), Y, diagDir + model + "/" + type + "_" + model + "_",
                                            static_cast<int>(nLVs), norm, lf, normOut, lvsOut, compressedOut,
                                            meanOfMeans);
      } catch (const plsError& e) {
        return "Model " + boundedText(model) + " (" + boundedText(type) + ") cannot be built: " + e.what();
      }
      // Comes before the comparison of the means: a NaN equals nothing, so means with NaN would
      // pass as different.
      if (!mdl.means.allFinite())
        return "Model " + boundedText(model) + " (" + boundedText(type) +
               ") cannot be used: its state means are not finite numbers.";
      if (mdl.means.rows() < 2 || mdl.means.row(0) == mdl.means.row(1))
        return "Model " + boundedText(model) + " (" + boundedText(type) +
               ") cannot be used: the two state means are equal, so the states do not separate.";
      if (auto why = stateCovarianceProblem(mdl, Y, nLVs))
        return "Model " + boundedText(model) + " (" + boundedText(type) + ") cannot be used: " + *why;

      // Model files are written only from here on, so a refused pair does not replace the ones
      // already in the folder.
      makeDir(folder);
      writeFileAtomically(folder + "converged.txt", "True\n");
      // highCov is passed before lowCov here and in both save calls. They have the same type, so
      // the compiler would not notice a swap.
      EqualProbTangent(mdl.highCov, mdl.lowCov, mdl.means, folder);
      // deflate builds the same prefix to find the weights and the norm vector again, so the two
      // must change together.
      const std::string prefix = type + "_" + model + "_";
      saveVectors(folder + prefix, mdl.centerVector, mdl.normVector, mdl.means, mdl.Cov, mdl.highCov, mdl.lowCov,
                  mdl.weights);
      // The text form goes to the diagnostics folder and lists all features by name, with zeros
      // for unused ones; the binary form holds just the listed columns.
      if (saveText) {
        const ExpandedWeights ew = getAllRowNames(mdl.weights, model, type);
        makeDir(diagDir + model + "/");
        saveVectors_text(diagDir + model + "/" + prefix, mdl.centerVector, mdl.normVector, mdl.means, mdl.Cov,
                         mdl.highCov, mdl.lowCov, ew.weights, ew.names);
      }
      if (writeMdltxt) writeModelFilesTxt(data, model, crossValidationScore);
    }
  }
  return {};
}

// Copies each file under a name that carries its state, so getGroundTruth can read the mark back:
// a low "s1.bin" becomes "temp/s1_0.bin" and a high one "temp/s1_1.bin". One digit means one
// model, so modalities_ must hold a single name when the copies are used.
std::vector<std::string> TrainClassifier::copyTrainingFilesToTempDir(const std::vector<std::string>& lowFiles,
                                                                     const std::vector<std::string>& highFiles) {
  const std::string tempDir = dct_->getString("rootDir") + "temp/";
  makeDir(tempDir);
  std::vector<std::string> copies;
  auto copyAll = [&](const std::vector<std::string>& files, const char* digit) {
    for (const auto& file : files) {
      const std::string name = lastPathPart(file);
      const auto dot = name.rfind('.');
      // Also drops the montage, formula and score lines, which readModelFilesTxt hands over along
      // with the high files.
      if (dot == std::string::npos || name.substr(dot + 1) != "bin") continue;
      const std::string copy = tempDir + name.substr(0, dot) + "_" + digit + "." + name.substr(dot + 1);
      copyFileAtomically(file, copy);
      // Keeps the way back from the copy to the original, which writeModelFilesTxt needs.
      sources_[lastPathPart(copy)] = file;
      copies.push_back(copy);
    }
  };
  copyAll(lowFiles, "0");
  copyAll(highFiles, "1");
  return copies;
}

// Replaces trainingDataFiles_ with fresh copies of the files a model was trained from. On a
// returned message the old list stays as it was.
std::string TrainClassifier::readModelFilesTxt(const std::string& modelDir) {
  std::string dir = modelDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::vector<std::string> lines;
  try {
    lines = readTextLines(dir + "model files.txt");
  } catch (const std::exception&) {
    return "Cannot open \"model files.txt\"";
  }
  if (lines.empty() || lines[0] != "Low Files") return "Invalid \"model files.txt\"";
  std::vector<std::string> low, high;
  size_t i = 1;
  // Running off the end means that the second heading is missing, and the file is refused below.
  for (; i < lines.size() && lines[i] != "High Files"; ++i) low.push_back(std::string(trim(lines[i])));
  if (i >= lines.size()) return "Invalid \"model files.txt\"";
  // The first step skips the heading itself; everything after it is taken, up to the end of the
  // file.
  for (++i; i < lines.size(); ++i) high.push_back(std::string(trim(lines[i])));
  if (low.empty()) return "No low state files in \"model files.txt\"";
  if (high.empty()) return "No high state files in \"model files.txt\"";
  trainingDataFiles_ = copyTrainingFilesToTempDir(low, high);
  return {};
}

}  // namespace nimbrel

namespace nimbrel {

// Turns the chosen method and its argument into a magnitude below which deflateKeep drops
// features. The magnitudes must be sorted from largest to smallest, because two of the methods
// rely on position.
DeflateThreshold deflateThreshold(const std::vector<double>& sortedMagnitudes, const std::string& method,
                                  double arg) {
  DeflateThreshold t;
  const auto& m = sortedMagnitudes;
  if (arg == 0.0 || m.empty()) return t;  // nothing is removed
  if (method == "Weights Threshold") {
    t.threshold = arg;
  } else if (method == "Number of Features") {
    // For {5,3,1}, an argument of 2.7 is cut to 2 and the threshold becomes 3, which keeps 5 and
    // 3. Further features of magnitude 3 would stay too.
    const double n = std::trunc(arg);
    if (n < 1.0) {
      t.error = "When using the number of features option, the\nentry box value must be at least 1";
    } else if (n < static_cast<double>(m.size())) {
      t.threshold = m[static_cast<size_t>(n) - 1];
    }  // asking for all features or more keeps them all
  } else if (method == "Percentage of Weights Power") {
    if (arg >= 1.0) {
      t.error = "When using the percentage option, the\nentry box value must be less than 1";
    } else if (arg < 0.0) {
      t.error = "When using the percentage option, the\nentry box value must not be negative";
    } else {
      // Adds squares from the largest magnitude down until arg is reached; the last one added
      // becomes the threshold. For {0.8,0.6}, an arg of 0.5 stops after 0.64 with threshold 0.8,
      // and 0.7 goes on to 0.6. arg is a share of the total only if the squares sum to 1, as
      // deflate's renormalising makes them.
      double sum = 0.0;
      for (double v : m) {
        if (!(sum < arg)) break;
        sum += v * v;
        t.threshold = v;
      }
    }
  } else {
    t.error = "Unknown feature reduction method " + inQuotes(method);
  }
  return t;
}

// Returns the positions of the kept features in ascending order, so the shortened list keeps its
// order. A magnitude equal to the threshold stays.
std::vector<size_t> deflateKeep(const std::vector<double>& magnitudes, double threshold, long long minNumFeatures) {
  auto keepAbove = [&](double thr) {
    std::vector<size_t> keep;
    for (size_t j = 0; j < magnitudes.size(); ++j)
      if (!(magnitudes[j] < thr)) keep.push_back(j);
    return keep;
  };
  std::vector<size_t> keep = keepAbove(threshold);
  // Too few survivors lower the threshold. For {5,3,1,4}, threshold 4.5 and a minimum of 2, only 5
  // survives; the sorted value at index 2 is 3, so 5, 3 and 4 are kept.
  if (static_cast<long long>(keep.size()) < minNumFeatures) {
    std::vector<double> sorted = magnitudes;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // Position minNumFeatures + 1 of the sorted magnitudes; with no such position all stay.
    keep = minNumFeatures < static_cast<long long>(sorted.size())
               ? keepAbove(sorted[static_cast<size_t>(minNumFeatures)])
               : keepAbove(-std::numeric_limits<double>::infinity());
  }
  return keep;
}

// Shortens the feature lists of one saved model and trains it again on its recorded files. It
// replaces trainingDataFiles_, modalities_ and featureLists_, so afterwards the object stands for
// this one model.
std::string TrainClassifier::deflate(const std::string& modelDir) {
  // The model is the last non-empty component; a folder part must stand before it.
  std::vector<std::string> parts;
  {
    size_t start = 0;
    // Both kinds of slash separate, and empty parts are dropped, so "m/alpha/" still ends in
    // alpha.
    while (start <= modelDir.size()) {
      const auto at = modelDir.find_first_of("/\\", start);
      const std::string part = modelDir.substr(start, at == std::string::npos ? std::string::npos : at - start);
      if (!part.empty()) parts.push_back(part);
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  // A path such as "/alpha" has just one part, but its parent is the root, so it is accepted.
  const bool rooted = !modelDir.empty() && (modelDir[0] == '/' || modelDir[0] == '\\');
  if (parts.empty() || (parts.size() < 2 && !rooted)) return "Cannot determine modality";
  const std::string model = parts.back();
  std::string dir = modelDir;
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  // Cuts the name and its closing slash: "m/alpha/" becomes "m/", the folder that holds the
  // feature lists.
  const std::string parent = dir.substr(0, dir.size() - 1 - model.size());

  if (std::string e = readModelFilesTxt(dir); !e.empty()) return e;
  // The copies just made carry one mark each, so exactly one model may be set before train reads
  // them.
  modalities_ = {model};

  const std::string method = dct_->getString("autoDeflateType");
  const double arg = dct_->getFloat("deflateArg");
  const bool renorm = dct_->getBool("renormDeflationWeights");
  const long long minNum = dct_->getInt("minNumFeatures");
  // Every type's new list first: a type that cannot be reduced leaves all lists as they are.
  struct NewList {
    std::string path;
    std::vector<std::string> lines;
  };
  std::vector<NewList> newLists;
  for (const auto& type : modelTypes_) {
    throwIfTrainingStopped();
    const std::string prefix = dir + type + "_" + model + "_";
    const Eigen::MatrixXd W = readBinArray(prefix + "Weights.bin");
    if (W.cols() < 1) throw std::runtime_error(inQuotes(prefix + "Weights.bin") + " holds no weights");
    // Features are ranked by the first weight column alone.
    Eigen::VectorXd w = W.col(0);
    // Divides by the norm vector and scales to unit length: weights (3,8) with norms (1,2) become
    // (3,4) and then (0.6,0.8).
    if (renorm) {
      const Eigen::MatrixXd nv = readBinArray(prefix + "NormVector.bin");
      if (nv.size() != w.size())
        throw std::runtime_error(inQuotes(prefix + "NormVector.bin") + " holds " + std::to_string(nv.size()) +
                                 " values for " + std::to_string(w.size()) + " weights");
      for (Eigen::Index j = 0; j < w.size(); ++j) w(j) /= nv(j);
      w /= std::sqrt(w.squaredNorm());
    }
    const std::string listPath = featureListFileName(parent, type, model);
    std::vector<std::string> lines = readTextLines(listPath);
    FeatureListColumns cols;
    try {
      cols = resetFeatureList(lines);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("feature list file " + inQuotes(listPath) + ": " + e.what());
    }
    // Position j must mean the same feature in the weights, the indices and the names, because the
    // kept positions index all of them.
    if (static_cast<Eigen::Index>(cols.indices.size()) != w.size() || cols.names.size() != cols.indices.size())
      throw std::runtime_error("feature list file " + inQuotes(listPath) + " lists " + std::to_string(cols.indices.size()) +
                               " columns and " + std::to_string(cols.names.size()) + " names for " +
                               std::to_string(w.size()) + " weights");

    std::vector<double> mags(static_cast<size_t>(w.size()));
    for (Eigen::Index j = 0; j < w.size(); ++j) {
      const double a = std::abs(w(j));
      mags[static_cast<size_t>(j)] = std::isnan(a) ? 0.0 : a;  // a weight of no value weighs nothing
    }
    // Only a copy is sorted: deflateThreshold needs descending order, while deflateKeep needs mags
    // in list order to return usable positions.
    std::vector<double> sorted = mags;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const DeflateThreshold thr = deflateThreshold(sorted, method, arg);
    if (!thr.error.empty()) return type + " feature reduction: " + thr.error;
    const std::vector<size_t> keep = deflateKeep(mags, thr.threshold, minNum);
    // Possible when the threshold exceeds every magnitude and the minimum does not ask for more.
    // Returning here comes before any list is written.
    if (keep.empty())
      return type + " feature reduction: it would leave no feature in " + inQuotes(listPath) +
             "; no feature list was changed";
    // Columns [2,5,9] named a, b and c with positions 0 and 2 kept give "[2,9]" and "a,c".
    std::string line1 = "[", line2;
    for (size_t k = 0; k < keep.size(); ++k) {
      line1 += (k ? "," : "") + formatInt(cols.indices[keep[k]]);
      line2 += (k ? "," : "") + cols.names[keep[k]];
    }
    line1 += "]";
    if (lines.size() < 2) lines.resize(2);
    lines[0] = line1;
    lines[1] = line2;
    newLists.push_back({listPath, std::move(lines)});
  }
  for (const auto& nl : newLists) writeFileAtomically(nl.path, joinLines(nl.lines));
  // train takes its columns from featureLists_ and not from disk, so the new lists must be loaded
  // first.
  readFeatureLists(parent);
  // Passing false leaves the model's "model files.txt", from which the training files were just
  // read, as it is.
  return train(false);
}

}  // namespace nimbrel
