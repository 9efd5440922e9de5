#include "models/classifier.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/heldListing.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"
#include "models/featureListFile.h"
#include "models/trainer.h"
#include "models/runLogEntry.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

std::string shape(const Eigen::MatrixXd& m) {
  return std::to_string(m.rows()) + " x " + std::to_string(m.cols());
}

// The used column indices of a feature list file (line 1), each within the epoch vector,
// and their names (line 2), one per index.
FeatureListColumns readFeatureSelection(const std::string& file, long long lenVector) {
  std::vector<std::string> lines;
  try {
    lines = readTextLines(file);
  } catch (const std::exception& e) {
    throw ModelLoadError(std::string("Cannot read the feature list file: ") + failureText(e));
  }
  auto parsed = parseFeatureListLines(lines.empty() ? std::string() : lines[0], lines.size() > 1 ? lines[1] : "");
  if (!parsed)
    throw ModelLoadError("Invalid feature list file " + inQuotes(file) +
                         ": line 1 is not a bracketed list of column indices");
  if (parsed->indices.empty()) throw ModelLoadError("Invalid feature list file " + inQuotes(file) + ": it selects no feature");
  for (long long v : parsed->indices)
    if (v >= lenVector)
      throw ModelLoadError("Invalid feature list file " + inQuotes(file) + ": column " + std::to_string(v) +
                           " lies outside the epoch vector of " + std::to_string(lenVector) + " values");
  if (const auto twice = firstRepeatedIndex(parsed->indices))
    throw ModelLoadError("Invalid feature list file " + inQuotes(file) + ": column " + std::to_string(*twice) +
                         " is used more than once");
  // The names are what tells whether an epoch vector's columns are the model's.
  if (parsed->names.size() != parsed->indices.size())
    throw ModelLoadError("Invalid feature list file " + inQuotes(file) + ": line 2 names " +
                         std::to_string(parsed->names.size()) + " features for the " +
                         std::to_string(parsed->indices.size()) + " columns of line 1");
  for (auto& n : parsed->names) n = std::string(trim(n));
  return std::move(*parsed);
}

Eigen::MatrixXd readPart(const std::string& file) {
  Eigen::MatrixXd m;
  try {
    m = readBinArray(file);
  } catch (const std::exception& e) {
    throw ModelLoadError(std::string("Cannot read the model vector file: ") + failureText(e));
  }
  // A NaN or an infinity would score every epoch as a marker, with no word of why.
  if (!m.allFinite())
    throw ModelLoadError("Invalid model vector file " + inQuotes(file) + ": it holds a value that is not a finite number");
  return m;
}

void expectShape(const Eigen::MatrixXd& m, Eigen::Index rows, Eigen::Index cols, const std::string& file) {
  if (m.rows() != rows || m.cols() != cols)
    throw ModelLoadError("Invalid model vector file " + inQuotes(file) + ": " + shape(m) + " values where " +
                         std::to_string(rows) + " x " + std::to_string(cols) + " belong");
}

// The high state's share of the two densities, with the logarithmic form when both
// underflow.
double mvnpdfScore(const Eigen::RowVectorXd& lv, const LoadedModel& m) {
  try {
    const Eigen::RowVectorXd muL = m.means.row(0), muH = m.means.row(1);
    const double pLow = mvnpdf(lv, muL, m.low);
    const double pHigh = mvnpdf(lv, muH, m.high);
    double s = pHigh / (pLow + pHigh);
    if (std::isnan(s)) {
      const double logLow = altmvnpdf(lv, muL, m.low);
      const double logHigh = altmvnpdf(lv, muH, m.high);
      s = logLow / (logLow + logHigh);
      if (std::isnan(s)) s = kUndefinedMVNPDF;
    }
    return s;
  } catch (const mvnpdfError&) {
    return kFailedScore;
  }
}

}  // namespace

// ---- construction and loading ---------------------------------------------------------------

Classifier::Classifier(std::shared_ptr<ParamDict> spip, std::optional<std::string> runlog,
                       std::optional<std::string> logfilename, IniArg ini)
    : spip_(std::move(spip)), runlog_(std::move(runlog)) {
  if (!spip_) throw std::invalid_argument("the classifier needs the parameter dictionary");
  modelDir_ = spip_->getString("modelDir");
  classificationDir_ = spip_->getString("classificationDir");
  modalities_ = spip_->getStringList("modalities");
  wanted_ = spip_->getStringList("modelTypes");
  maxTotal_ = spip_->getFloat("maxTotalDroppedPackets_ms") / 1000.0;
  smoothing_ = spip_->getInt("preClassificationSmoothing");
  if (smoothing_ < 1) throw std::invalid_argument("preClassificationSmoothing must be at least 1");
  if (modalities_.empty() || modalities_.size() > 3)
    throw std::invalid_argument("choose one to three models, not " + std::to_string(modalities_.size()));

  // The node types come from the data source's settings, never from what an earlier
  // preprocessing run left in the dictionary.
  const iniParser& ip = ini.reader();
  nodeTypes_ = configuredNodeTypes(*spip_, ip);

  layout_ = *spip_->evProps();
  const long long lenVector = layout_.lenVector;
  for (const auto& node : nodeTypes_) {
    if (!layout_.hasNode(node)) throw std::invalid_argument("the epoch-vector layout has no node " + inQuotes(node));
    NodeLayout& n = layout_.nodes.at(node);
    n.varThreshold = getVarThreshold(node, ip);
    if (n.varstart < 0 || n.varend < n.varstart || n.varend > lenVector || n.flagstart < 0 ||
        n.flagstart + 1 >= lenVector)
      throw std::invalid_argument("the epoch-vector layout of node " + inQuotes(node) + " does not fit its " +
                                  std::to_string(lenVector) + " values");
  }
  spip_->setEvProps(layout_);

  readModels();
  buildScoring();
  restartSmoothing();
  // Only the live thread's file is named at construction.
  openLogfile(logfilename, OutputWriting::rowByRow);
}

Classifier::~Classifier() {
  sendKillSignal();
  join();
  closeLogfile();
}

std::string Classifier::modelName(const std::string& entry) {
  std::string e = entry;
  while (e.size() > 1 && e.back() == '/') e.pop_back();
  const auto slash = e.rfind('/');
  return slash == std::string::npos ? e : e.substr(slash + 1);
}

std::string Classifier::modelFolder(const std::string& entry, const std::string& modelDir) {
  std::string e = entry;
  while (e.size() > 1 && e.back() == '/') e.pop_back();
  const auto slash = e.rfind('/');
  return (slash == std::string::npos ? modelDir : e.substr(0, slash) + "/") + modelName(entry) + "/";
}

bool Classifier::holdsWeights(const std::string& entry, const std::string& modelDir, const std::string& type) {
  // Looked at by the rule (from the folder's hold while it is held) without following
  // anything: whatever stands there is loaded, and what is no regular file (a pipe,
  // another member's link) is then refused by its name.
  struct stat st {};
  return !statByRule(modelFolder(entry, modelDir) + type + "_" + modelName(entry) + "_Weights.bin", st);
}

bool Classifier::isModelFolder(const std::string& folder) {
  struct stat st {};
  return !statByRule(withTrailingSlash(folder) + "model files.txt", st) && S_ISREG(st.st_mode);
}

bool Classifier::holdModelFolder(const std::string& entry, const std::string& folder, ScopedFolderHold& hold) {
  const RuleRefusal r = hold.open(folder, false);
  if (!r) return true;
  if (r.code == std::errc::no_such_file_or_directory || r.code == std::errc::not_a_directory) return false;
  throw ModelLoadError("Cannot use the model " + inQuotes(entry) + ": " + r.text());
}

namespace {

// The model name and the file of a weights file in `folder` named for another model than
// `name` (type + "_" + model + "_Weights.bin"), if there is one.
std::optional<std::pair<std::string, std::string>> foreignModelFiles(const std::string& folder, const std::string& name) {
  constexpr std::string_view kTail = "_Weights.bin";
  std::vector<FolderEntry> entries;
  (void)listFolderByRule(folder, entries);  // in name order
  for (const FolderEntry& entry : entries)
    for (const char* type : {kHeadOnly, kHeadChu}) {
      const std::string& file = entry.name;
      const std::string head = std::string(type) + "_";
      if (file.size() <= head.size() + kTail.size() || file.rfind(head, 0) != 0 ||
          file.compare(file.size() - kTail.size(), kTail.size(), kTail) != 0)
        continue;
      std::string other = file.substr(head.size(), file.size() - head.size() - kTail.size());
      if (other != name) return std::make_pair(std::move(other), file);
    }
  return std::nullopt;
}

}  // namespace

void Classifier::readModels() {
  models_.clear();
  modelTypes.clear();
  issueWarning = false;
  for (const auto& entry : modalities_) {
    const std::string name = modelName(entry);
    const std::string folder = modelFolder(entry, modelDir_);
    if (name.empty() || name == "." || name == "..")
      throw ModelLoadError(inQuotes(entry) + " does not name a model folder");

    // Results are keyed by the model name, so two models of one name would mix.
    if (models_.count(name))
      throw ModelLoadError("Two chosen models share the name " + inQuotes(name));
    // Its files are read from the folder opened now, whatever its name holds meanwhile.
    ScopedFolderHold held;
    holdModelFolder(entry, folder, held);
    std::vector<std::string>& loaded = modelTypes[entry];
    loaded.clear();
    std::map<std::string, LoadedModel> records;
    for (const auto& type : wanted_) {
      if (!holdsWeights(entry, modelDir_, type)) {
        issueWarning = true;
        continue;
      }
      records[type] = loadModelType(folder, name, type);
      loaded.push_back(type);
    }
    // A copied folder under another name still holds files named for its model, which
    // are never found under the new name: say so, not that the weights are missing.
    if (loaded.empty())
      if (const auto other = foreignModelFiles(folder, name))
        throw ModelLoadError("the model folder " + inQuotes(withoutTrailingSlash(folder)) + " holds the files of model " +
                             inQuotes(other->first) + " (" + boundedText(other->second) +
                             "); a model folder must keep its model's name");
    models_[name] = std::move(records);
  }
  bool any = false;
  for (const auto& [entry, types] : modelTypes) any = any || !types.empty();
  if (!any) {
    std::string wanted;
    for (const auto& t : wanted_) wanted += (wanted.empty() ? "" : ", ") + t;
    throw ModelLoadError("None of the chosen models holds weights for the model types " +
                         (wanted.empty() ? std::string("(none)") : wanted));
  }
}

LoadedModel Classifier::loadModelType(const std::string& folder, const std::string& name,
                                      const std::string& type) const {
  const std::string prefix = folder + type + "_" + name + "_";
  LoadedModel m;
  m.featureListFile = prefix + "featureList.txt";
  FeatureListColumns list = readFeatureSelection(m.featureListFile, layout_.lenVector);
  m.features = std::move(list.indices);
  m.featureNames = std::move(list.names);
  const auto k = static_cast<Eigen::Index>(m.features.size());

  const Eigen::MatrixXd cv = readPart(prefix + "CenterVector.bin");
  const Eigen::MatrixXd nv = readPart(prefix + "NormVector.bin");
  m.means = readPart(prefix + "Means.bin");
  const Eigen::MatrixXd lowCov = readPart(prefix + "lowCov.bin");
  const Eigen::MatrixXd highCov = readPart(prefix + "highCov.bin");
  m.weights = readPart(prefix + "Weights.bin");
  // Every classified model has two latent vectors, and one weight row per feature.
  expectShape(cv, 1, k, prefix + "CenterVector.bin");
  expectShape(nv, 1, k, prefix + "NormVector.bin");
  expectShape(m.means, 2, 2, prefix + "Means.bin");
  expectShape(lowCov, 2, 2, prefix + "lowCov.bin");
  expectShape(highCov, 2, 2, prefix + "highCov.bin");
  expectShape(m.weights, k, 2, prefix + "Weights.bin");
  m.centre = cv.row(0);
  m.norm = nv.row(0);

  try {
    m.low = precalc_mvnpdf_params(lowCov);
    m.high = precalc_mvnpdf_params(highCov);
  } catch (const mvnpdfError& e) {
    throw ModelLoadError("Model " + inQuotes(folder) + " (" + boundedText(type) + ") cannot be used: " + e.what());
  }

  const EqualProbResult boundary = equalProbSearch(highCov, lowCov, m.means);
  m.converged = boundary.converged;
  m.theta = boundary.theta;
  if (!boundary.converged) {
    // The model is still used; a folder that cannot be written does not stop the load.
    try {
      writeFileAtomically(folder + "converged.txt", "False\n");
    } catch (const std::exception&) {
    }
  }
  m.R = makeRotationMatrix(m.theta);
  const Eigen::RowVector2d lowMean = m.means.row(0), highMean = m.means.row(1);
  m.offset = (lowMean * m.R)(0);
  m.scale = 1.0 / ((highMean * m.R)(0) - m.offset);
  if (!std::isfinite(m.theta) || !std::isfinite(m.offset) || !std::isfinite(m.scale))
    throw ModelLoadError("Model " + inQuotes(folder) + " (" + type +
                         ") cannot be used: its two state means do not separate, so it has no boundary");
  return m;
}

void Classifier::buildScoring() {
  rings_.assign(wanted_.size(), Ring{});
  scoring_.clear();
  for (const auto& entry : modalities_) {
    const std::string name = modelName(entry);
    for (const auto& type : modelTypes.at(entry)) {
      const auto w = static_cast<std::size_t>(std::find(wanted_.begin(), wanted_.end(), type) - wanted_.begin());
      Scoring s;
      s.entry = entry;
      s.type = type;
      s.model = &models_.at(name).at(type);
      s.ring = w;
      scoring_.push_back(std::move(s));
    }
  }
  // Each ring keeps only the columns that some model of its type reads.
  for (auto& s : scoring_) {
    auto& cols = rings_[s.ring].columns;
    cols.insert(cols.end(), s.model->features.begin(), s.model->features.end());
  }
  for (auto& r : rings_) {
    std::sort(r.columns.begin(), r.columns.end());
    r.columns.erase(std::unique(r.columns.begin(), r.columns.end()), r.columns.end());
    r.rows = Eigen::MatrixXd::Zero(smoothing_, static_cast<Eigen::Index>(r.columns.size()));
    r.mean = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(r.columns.size()));
  }
  for (auto& s : scoring_) {
    const auto& cols = rings_[s.ring].columns;
    for (long long f : s.model->features)
      s.ringPos.push_back(static_cast<Eigen::Index>(std::lower_bound(cols.begin(), cols.end(), f) - cols.begin()));
    s.selected = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(s.ringPos.size()));
  }
  discontinuous_.assign(wanted_.size(), 0);

  columnsRead_.clear();
  for (const auto& r : rings_) columnsRead_.insert(columnsRead_.end(), r.columns.begin(), r.columns.end());
  for (const auto& node : nodeTypes_) {
    const NodeLayout& n = layout_.nodes.at(node);
    if (node == "HEAD")
      for (long long c = n.varstart; c < n.varend; ++c) columnsRead_.push_back(c);
    columnsRead_.push_back(n.flagstart);
    columnsRead_.push_back(n.flagstart + 1);
  }
  std::sort(columnsRead_.begin(), columnsRead_.end());
  columnsRead_.erase(std::unique(columnsRead_.begin(), columnsRead_.end()), columnsRead_.end());

  results_ = ClassificationResults{};
  for (const auto& entry : modalities_)
    for (const auto& type : modelTypes.at(entry)) results_.scores[entry][type] = TypeScores{};
}

std::vector<std::string> Classifier::headerColumnNames(const std::string& header, long long columns) {
  std::vector<std::string> names = splitMontage(header);
  // A layout without EEG names writes its header with a leading comma.
  if (static_cast<long long>(names.size()) == columns + 1 && trim(names.front()).empty()) names.erase(names.begin());
  for (auto& n : names) n = std::string(trim(n));
  return names;
}

std::optional<std::string> Classifier::featureNamesProblem(const std::vector<std::string>& columnNames,
                                                           const std::string& source) const {
  for (const auto& [name, types] : models_)
    for (const auto& [type, m] : types) {
      for (std::size_t i = 0; i < m.features.size(); ++i) {
        const auto c = static_cast<std::size_t>(m.features[i]);
        if (c >= columnNames.size())
          return source + " names " + std::to_string(columnNames.size()) + " columns, but model " + inQuotes(name) +
                 " (" + type + ") uses column " + std::to_string(c) + " (" + inQuotes(m.featureListFile) + ")";
        if (columnNames[c] != m.featureNames[i])
          return source + " does not hold the features of model " + inQuotes(name) + " (" + type + "): its column " +
                 std::to_string(c) + " is " + inQuotes(columnNames[c]) + ", the model's " +
                 inQuotes(m.featureNames[i]) + " (" + inQuotes(m.featureListFile) + ")";
      }
    }
  return std::nullopt;
}

void Classifier::restartSmoothing() {
  for (auto& r : rings_) {
    r.pos = 0;
    r.full = false;
  }
}

// ---- scoring -------------------------------------------------------------------------------

ScoreResult Classifier::classify(const LoadedModel& model, const Eigen::RowVectorXd& row) const {
  ScoreResult r;
  const Eigen::RowVectorXd lv = ((row - model.centre).array() / model.norm.array()).matrix() * model.weights;
  r.latent = lv.head<2>();
  r.MVNPDF = mvnpdfScore(lv, model);
  double lin = ((lv.head<2>() * model.R)(0) - model.offset) * model.scale;
  if (std::isnan(lin))
    lin = kFailedScore;
  else if (lin < 0.0)
    lin = 0.0;
  else if (lin > 1.0)
    lin = 1.0;
  r.Linearized = lin;
  return r;
}

const ClassificationResults& Classifier::classifyEpochVector(std::span<const double> ev, double timestamp) {
  if (static_cast<long long>(ev.size()) != layout_.lenVector)
    throw std::invalid_argument("an epoch vector of " + std::to_string(ev.size()) + " values where " +
                                std::to_string(layout_.lenVector) + " belong");

  // Quality of data and continuity per node. Without a head-set variance block there is
  // no noise measure; the epoch then counts as of full quality.
  double qod = 1.0;
  bool headGap = false, chuGap = false;
  for (const auto& node : nodeTypes_) {
    const NodeLayout& n = layout_.nodes.at(node);
    if (n.varend > n.varstart && node == "HEAD") {
      double noise = ev[static_cast<std::size_t>(n.varstart)];
      for (long long c = n.varstart + 1; c < n.varend; ++c) noise = std::max(noise, ev[static_cast<std::size_t>(c)]);
      const double ratio = n.varThreshold / noise;
      qod = 1.0 - std::pow(2.0, -(ratio * ratio));
    }
    const double flag1 = ev[static_cast<std::size_t>(n.flagstart)];
    const double flag2 = ev[static_cast<std::size_t>(n.flagstart + 1)];
    const bool gap = std::trunc(flag1) != 0.0 || flag2 > maxTotal_;
    if (node == "HEAD") headGap = gap;
    if (node == "CHU") chuGap = gap;
  }
  results_.QOD = qod;

  for (std::size_t w = 0; w < wanted_.size(); ++w) {
    const bool gap = headGap || (wanted_[w] == "HEADCHU" && chuGap);
    discontinuous_[w] = gap ? 1 : 0;
    Ring& r = rings_[w];
    if (gap || r.columns.empty()) continue;
    for (std::size_t j = 0; j < r.columns.size(); ++j)
      r.rows(r.pos, static_cast<Eigen::Index>(j)) = ev[static_cast<std::size_t>(r.columns[j])];
    if (++r.pos == smoothing_) {
      r.pos = 0;
      r.full = true;
    }
    const Eigen::Index n = r.full ? smoothing_ : r.pos;
    r.mean = r.rows.topRows(n).colwise().sum() / static_cast<double>(n);
  }

  rowText_ = formatF(timestamp, 6);
  for (auto& s : scoring_) {
    TypeScores& out = results_.scores[s.entry][s.type];
    if (discontinuous_[s.ring]) {
      out.MVNPDF = out.Linearized = kDiscontinuous;
    } else {
      const Ring& r = rings_[s.ring];
      for (std::size_t j = 0; j < s.ringPos.size(); ++j)
        s.selected(static_cast<Eigen::Index>(j)) = r.mean(s.ringPos[j]);
      const ScoreResult sc = classify(*s.model, s.selected);
      out.MVNPDF = sc.MVNPDF;
      out.Linearized = sc.Linearized;
    }
    rowText_ += ',';
    rowText_ += formatF(out.MVNPDF, 6);
    rowText_ += ',';
    rowText_ += formatF(out.Linearized, 6);
  }
  if (out_) {
    rowText_ += ',';
    rowText_ += formatF(qod, 6);
    rowText_ += '\n';
    bool ok = out_->write(rowText_);
    if (ok && writing_ == OutputWriting::rowByRow) ok = out_->flush();
    if (ok)
      outWhole_ += rowText_.size();
    else
      abandonOutput(outputFailureText("cannot write", out_->reason()));
  }
  results_.timestamp = timestamp;
  return results_;
}

// ---- output file -------------------------------------------------------------------------------

std::string Classifier::headerLine() const {
  std::string h = "Time Stamp";
  for (const auto& entry : modalities_) {
    const std::string name = modelName(entry);
    for (const auto& type : modelTypes.at(entry)) {
      h += "," + type + " " + name + " MVNPDF";
      h += "," + type + " " + name + " Linearized";
    }
  }
  return h + ",QualityOfData";
}

std::string Classifier::outputFailureText(const std::string& what, const std::string& reason) const {
  return what + " the classification output file " + inQuotes(outName_) + (reason.empty() ? "" : ": " + reason);
}

void Classifier::openLogfile(const std::optional<std::string>& logfilename, OutputWriting how) {
  closeLogfile();
  if (!logfilename) return;
  outName_ = classificationDir_ + "classifications_" + *logfilename;
  outTemp_.clear();
  writing_ = how;
  outWhole_ = 0;
  outputProblem_.reset();
  outputFailureTold_ = false;
  std::string why;
  // What a killed run left here goes before this run writes.
  removeStaleTemporaryFilesIfDue(classificationDir_);
  if (how == OutputWriting::whole) {
    try {
      outHold_ = createHeldSibling(outName_, outTemp_);
    } catch (const std::system_error& e) {
      const std::string problem = outputFailureText("cannot create", e.code().message());
      outName_.clear();
      outTemp_.clear();
      throw OutputFileError(problem);
    }
  } else {
    // The live file stands under its own name from the start, so it is created new: a
    // run that starts within the same second as another gets the next free name, and
    // the other run's file is never truncated.
    try {
      NewFile made = createNewFile(outName_);
      outName_ = std::move(made.path);
      outFile_ = std::move(made.file);
    } catch (const std::exception& e) {
      outName_.clear();
      throw OutputFileError(failureText(e));  // names the file and the reason
    }
  }
  // Written through the descriptor it was created with: the name may meanwhile stand for
  // something else in a folder that others write.
  out_ = outTemp_.empty() ? opener_(outName_, outFile_.fd(), why) : opener_(outTemp_, outHold_.fd(), why);
  if (!out_) {
    const std::string problem = outputFailureText("cannot create", why);
    if (how == OutputWriting::rowByRow) (void)fileOps().unlink(outName_);
    outFile_.close();
    outHold_.removeAndRelease(outTemp_);
    outName_.clear();
    outTemp_.clear();
    throw OutputFileError(problem);
  }
  const std::string header = headerLine() + "\n";
  bool ok = out_->write(header);
  if (ok && how == OutputWriting::rowByRow) ok = out_->flush();
  if (!ok) {
    abandonOutput(outputFailureText("cannot write", out_->reason()));
    // A file without its header holds nothing worth keeping.
    if (how == OutputWriting::rowByRow) (void)fileOps().unlink(outName_);
    const std::string problem = *outputProblem_;
    closeLogfile();
    throw OutputFileError(problem);
  }
  outWhole_ = header.size();
}

// The file takes no more rows. Written whole, nothing of it is left; row by row, it keeps
// its header and whole rows, cut back before a row that was only partly written.
void Classifier::abandonOutput(const std::string& problem) noexcept {
  outputProblem_ = problem;
  if (!out_) return;
  out_->close();
  out_.reset();
  if (!outTemp_.empty()) {
    outHold_.removeAndRelease(outTemp_);
  } else if (outFile_.isOpen()) {
    // Cut back through the file's own descriptor, never through its name.
    struct stat st {};
    if (::fstat(outFile_.fd(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > outWhole_) {
      const int cut = ::ftruncate(outFile_.fd(), static_cast<off_t>(outWhole_));
      (void)cut;  // what cannot be cut stays: the rows before it are whole all the same
    }
  }
}

std::optional<std::string> Classifier::closeLogfile() noexcept {
  if (outName_.empty()) return std::nullopt;
  outputStands_ = false;
  if (out_ && !out_->close()) abandonOutput(outputFailureText("cannot complete", out_->reason()));
  out_.reset();
  if (!outputProblem_ && !outTemp_.empty()) {
    try {
      moveIntoPlace(outTemp_, outName_);
    } catch (const FileError& e) {
      outputProblem_ =
          "cannot move the classification output file " + inQuotes(outName_) + " into place: " + e.code().message();
      outHold_.removeAndRelease(outTemp_);
    } catch (const NamedButNotFlushed& e) {
      outputProblem_ = std::string("the classification output file ") + e.what();
      outputStands_ = true;
    } catch (...) {
      outputProblem_ = outputFailureText("cannot move", "out of memory");
      outHold_.removeAndRelease(outTemp_);
    }
  }
  outHold_.release();
  outFile_.close();
  std::optional<std::string> problem = std::move(outputProblem_);
  outputProblem_.reset();
  outName_.clear();
  outTemp_.clear();
  return problem;
}

void Classifier::discardLogfile() noexcept {
  if (outName_.empty()) return;
  abandonOutput("the classification was stopped");
  closeLogfile();
}

// ---- live thread ---------------------------------------------------------------------------

void Classifier::setupRealTime(ClassifierOwner& parent) {
  std::lock_guard lock(queueMutex_);
  parent_ = &parent;
  running_ = true;
  queue_.clear();
  newData_ = false;
}

void Classifier::start() {
  if (!parent_) throw std::logic_error("setupRealTime must come before start");
  if (thread_.joinable()) throw std::logic_error("the classifier thread runs already");
  thread_ = std::thread([this] { run(); });
}

void Classifier::appendEV(std::span<const double> ev, double timestamp) {
  {
    std::lock_guard lock(queueMutex_);
    // No thread will take it: an ended thread, or one never set up.
    if (!running_) return;
    queue_.push_back({std::vector<double>(ev.begin(), ev.end()), timestamp});
    newData_ = true;
  }
  newDataCv_.notify_one();
}

void Classifier::sendKillSignal() {
  killSig_ = true;
  // Wakes the loop early; it then sees the flag on its next turn.
  newDataCv_.notify_all();
}

void Classifier::endOfInput() {
  {
    std::lock_guard lock(queueMutex_);
    inputEnded_ = true;
  }
  newDataCv_.notify_all();
}

void Classifier::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t Classifier::queuedEpochs() const {
  std::lock_guard lock(queueMutex_);
  return queue_.size();
}

void Classifier::kill() {
  {
    std::lock_guard lock(queueMutex_);
    running_ = false;  // under the lock, so appendEV queues nothing after the clear
    queue_.clear();
    newData_ = true;
  }
  newDataCv_.notify_all();
}

void Classifier::classifyNewData() {
  Queued* front = nullptr;
  {
    std::lock_guard lock(queueMutex_);
    front = &queue_.front();  // the producer only appends, so the front stays put
  }
  const ClassificationResults& record = classifyEpochVector(front->ev, front->timestamp);
  // The rows written so far stay in the file; the results go on without it.
  if (outputProblem_ && !outputFailureTold_) {
    outputFailureTold_ = true;
    parent_->outputFailed(*outputProblem_);
  }
  parent_->newClassificationResults(record);
  std::lock_guard lock(queueMutex_);
  queue_.pop_front();
  newData_ = false;
}

void Classifier::run() {
  bool failed = false;
  try {
    while (running_) {
      if (killSig_) {
        kill();
        continue;
      }
      {
        std::unique_lock lock(queueMutex_);
        newDataCv_.wait_for(lock, std::chrono::duration<double>(kWaitSeconds),
                            [&] { return newData_ || killSig_.load() || inputEnded_.load(); });
      }
      // A kill signal drops what is still queued; only the epoch in hand is finished.
      while (!killSig_ && queuedEpochs() > 0) classifyNewData();
      if (inputEnded_ && queuedEpochs() == 0) kill();  // everything given is classified
    }
  } catch (...) {
    std::string text = "unexpected failure";
    try {
      throw;
    } catch (const std::exception& e) {
      text = "Classifier.run: " + failureText(e);
    } catch (...) {
    }
    try {
      parent_->tprint(text);
      if (runlog_) classifierLog::appendRunLog(text, *runlog_);
    } catch (...) {
    }
    try {
      parent_->crashed(kCrashLabel);
    } catch (...) {
    }
    failed = true;
    try {
      kill();
    } catch (...) {
    }
  }
  // A file that fails only at its close still keeps its rows; the owner hears why (once).
  const bool told = outputFailureTold_;
  const std::optional<std::string> problem = closeLogfile();
  if (problem && !failed && !told) {
    try {
      parent_->outputFailed(*problem);
    } catch (...) {
    }
  }
  ended_ = true;
}

}  // namespace nimbrel
