/*
 * Turns layered INI settings into folders on disk, a parameter dictionary and the epoch-vector
 * layout. The program folder and the conf folder are set first; openINI then reads conf, records
 * the per-user folder in shared state and reads the layers again from there. initDCTParams takes a
 * reader from IniArg, resolves the data folders, copies settings into a ParamDict and finishes
 * with the layout, whose CHU node starts where HEAD ends. The three folder names are process-wide
 * and mutex-guarded.
 */
#include "config/getParams.h"

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#endif

#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/runLogText.h"
#include "config/textUtil.h"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

// Guards the three folder strings below. It is not recursive, so code holding it must not call
// homeDir, userDir, confFolder or their setters.
std::mutex g_dirsMutex;
std::atomic<bool> g_createFolders{true};
std::string g_homeDir = "./";
std::string g_confFolder = "./";
// Empty until openINI has run. Until then userDir() + "dataDir.txt" is a bare name in the working
// folder, so open the settings before using getDataDir or writeDataDir.
std::string g_userDir;

bool isSep(char c) { return c == '/' || c == '\\'; }

// The error_code overload keeps exists from throwing; a status that cannot be read counts as
// absent. Links are followed, so a dangling one is absent too.
bool pathExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

void setHomeDir(const std::string& hd) {
  std::lock_guard lock(g_dirsMutex);
  g_homeDir = hd;
}

std::string homeDir() {
  std::lock_guard lock(g_dirsMutex);
  return g_homeDir;
}

std::string userDir() {
  std::lock_guard lock(g_dirsMutex);
  return g_userDir;
}

void setConfFolder(const std::string& folder) {
  std::lock_guard lock(g_dirsMutex);
  g_confFolder = folder;
}

std::string confFolder() {
  std::lock_guard lock(g_dirsMutex);
  return g_confFolder;
}

std::string programFolder(const std::string& argv0) {
  std::error_code ec;
  // The link gives the executable's real location even when argv0 is a bare name. Where it cannot
  // be read, argv0 decides: "bin/tool" gives "bin/" and "tool" gives "./".
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty() && self.has_parent_path()) return self.parent_path().string() + "/";
  const auto cut = argv0.find_last_of("/\\");
  if (cut == std::string::npos) return "./";
  return argv0.substr(0, cut + 1);
}

void useProgramFolderSettings(const std::string& folder) {
  setHomeDir(folder);
  setConfFolder(folder);
}

std::string useDesktopSettings(const std::string& programFolder) {
  // A lone "Nimbrel.ini" (a per-user folder, say) is no set of settings: without its
  // defaults it would be read as the only layer.
  const bool here = pathExists("Nimbrel_defaults.ini");
  // The program folder stays the home even when the working folder supplies the settings, because
  // openINI copies the starter files from home.
  setHomeDir(programFolder);
  setConfFolder(here ? "./" : programFolder);
  return here ? "Nimbrel.ini" : programFolder + "Nimbrel.ini";
}

std::string confSourceFile(const iniParser& ip) {
  if (ip.config && ip.configFile && ip.configFile->raw("dirs", "conf")) return ip.configFilename;
  return ip.defaultFilename;
}

std::string confFolderOf(const iniParser& ip) {
  const std::string text = ip.get("dirs", "conf");
  // getPath must run before parts[0] is read: it throws on a name without parts, so the indexing
  // below never meets an empty list.
  const std::string path = getPath(text);
  const auto parts = splitPath(text);
  const bool absolute = parts[0] == "My Documents" || isSep(path[0]) || parts[0].back() == ':';
  const std::string source = confSourceFile(ip);
  const auto cut = source.find_last_of("/\\");
  const std::string base = cut == std::string::npos ? std::string() : source.substr(0, cut + 1);
  if (absolute || base.empty() || base == "./") return path;
  // A relative conf is appended to the settings file's folder with "." parts dropped: "./user/a"
  // set in "/opt/n/Nimbrel.ini" becomes "/opt/n/user/a/". A ".." part is kept as written.
  std::string out = base;
  for (const auto& part : parts)
    if (part != ".") out += part + "/";
  return out;
}

std::string documentsFolder() {
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d) return d;
#ifdef _WIN32
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return std::string(h) + "/Documents";
#endif
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/Documents";
#ifndef _WIN32
  // Without HOME (a service, a cron job) the user's own entry gives the home folder, so
  // every program finds one data root whatever its working folder.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles and the lookup repeats; from 16384 bytes
  // it stops growing at 1048576. A user without an entry leaves found null.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // pw_dir points into buffer, so its text is copied into the result before buffer is released.
  if (found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir) + "/Documents";
#endif
  throw std::runtime_error("HOME is not set and the user database has no home folder for this user; set HOME");
}

// Repeated separators yield no empty parts: "a//b/c" gives "a", "b", "c". Text with nothing but
// separators gives an empty list, which callers must check before indexing.
std::vector<std::string> splitPath(const std::string& text) {
  std::vector<std::string> parts;
  // A path from the root ("/x") or a network path ("//host") keeps its leading separators
  // on its first part, so it never turns into a path relative to the working folder.
  size_t lead = 0;
  while (lead < text.size() && lead < 2 && isSep(text[lead])) ++lead;
  std::string root(lead, '/');
  std::string cur;
  for (size_t i = lead; i < text.size(); ++i) {
    if (isSep(text[i])) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(text[i]);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  // The root is joined on at the end and written with "/" whichever separator was typed, so
  // "//host/share" gives "//host" and "share".
  if (!root.empty() && !parts.empty()) parts.front() = root + parts.front();
  return parts;
}

// "My Documents" is replaced just when it is the whole first part in that exact spelling: "My
// Documents/n" gives the documents folder followed by "n/".
std::string getPath(const std::string& text) {
  auto parts = splitPath(text);
  if (parts.empty()) throw std::invalid_argument("empty folder name " + inQuotes(text));
  std::string out;
  size_t first = 0;
  if (parts[0] == "My Documents") {
    out = documentsFolder();
    if (out.empty() || !isSep(out.back())) out += '/';
    first = 1;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    out += parts[i];
    if (out.back() != '/') out += '/';
  }
  return out;
}

void allowFolderCreation(bool allowed) { g_createFolders = allowed; }
bool folderCreationAllowed() { return g_createFolders.load(); }

std::vector<std::string> makeDirLevels(const std::string& path) {
  auto parts = splitPath(path);
  if (parts.empty()) return {};
  std::string cur;
  if (parts.size() > 1 && parts[0].back() == ':') {  // a drive is never created
    parts[1] = parts[0] + "/" + parts[1];
    parts.erase(parts.begin());
  } else if (parts.size() > 1 && parts[0].size() > 2 && isSep(parts[0][0]) && isSep(parts[0][1])) {
    // A network path: neither the server nor its share can be made; start below them.
    cur = parts[0] + "/" + parts[1] + "/";
    // With "//srv/share/x" this leaves "x" and the single level "//srv/share/x/". With
    // "//srv/share" alone the list stays empty, so makeDir does nothing.
    parts.erase(parts.begin(), parts.begin() + 2);
  }
  std::vector<std::string> levels;
  for (const auto& p : parts) {
    cur += p;
    if (cur.back() != '/') cur += '/';
    levels.push_back(cur);
  }
  return levels;
}

// Hands just the deepest level to makeFolderByRule. With creation switched off it returns quietly,
// so a normal return does not prove that the folder exists.
void makeDir(const std::string& path) {
  if (!folderCreationAllowed()) return;
  const std::vector<std::string> levels = makeDirLevels(path);
  if (levels.empty()) return;
  // Every part by the hold rule: a link another member put at a name is never followed
  // nor made into a folder.
  FileDescriptor made;
  if (RuleRefusal r = makeFolderByRule(levels.back(), made)) throw std::runtime_error("cannot create folder " + r.text());
}

// The result keeps the caller's spelling and ends in a separator, so a file name can be appended
// directly. The hold is tried even when creation is switched off.
std::string checkDir(const std::string& path) {
  if (!pathExists(path) && folderCreationAllowed()) makeDir(path);
  // Held for the program's life where it can be: whatever another member renames or
  // links at its name from now on, what the program writes there goes into this folder.
  // What cannot be held (a file there, another member's link) is refused by name where
  // it is used.
  if (const std::vector<std::string> levels = makeDirLevels(path); !levels.empty()) (void)holdFolder(levels.back(), false);
  if (!path.empty() && isSep(path.back())) return path;
  return path + "/";
}

// Reads twice because the per-user folder is itself a setting: the first reader, built on
// confFolder(), is used to find conf, and the second, which is returned, is built on the folder
// conf names.
std::shared_ptr<const iniParser> openINI(const std::string& passedfilename) {
  const std::string home = homeDir();
  const std::string name = passedfilename.empty() ? home + "Nimbrel.ini" : passedfilename;
  iniParser first(name, confFolder());
  const std::string user = confFolderOf(first);
  {
    std::lock_guard lock(g_dirsMutex);
    g_userDir = user;
  }
  // Starter files are copied just when the folder is new, so a user's existing folder is left as
  // it is, and before the second reading, so that they are in place for it.
  if (!pathExists(user) && folderCreationAllowed()) {
    makeDir(user);
    copyFileAtomically(home + "Nimbrel.def", user + "Nimbrel.ini");
    copyFileAtomically(home + "Nimbrel_defaults.ini", user + "Nimbrel_template.ini");
  }
  return std::make_shared<const iniParser>(name, user);
}

// A borrowed reader wins and is not kept alive, so it must outlive this IniArg. Otherwise the
// owned one is used, opened on first need; an absent name becomes "", which openINI turns into the
// default file.
const iniParser& IniArg::reader() const {
  if (borrowed_) return *borrowed_;
  if (!owned_) owned_ = openINI(name_.value_or(""));
  return *owned_;
}

namespace {

std::string stripLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Order matters inside: calcEpochVectorLength reads EMG_FreqRanges and EMG_usesEEGchs back from
// the dictionary, so both must be set before the layout block. An IniError from a getter is not
// caught, and folders created by then stay.
std::shared_ptr<ParamDict> initDCTParams(const IniArg& passedIP, std::optional<std::time_t> buildTime) {
  const iniParser& ip = passedIP.reader();
  auto d = std::make_shared<ParamDict>();
  const std::string rt = "runtimeOptions", dirs = "dirs", out = "outputfiles", ch = "channels";
  auto setInt = [&](const char* key, const std::string& sect, const char* iniKey) {
    d->set(key, ip.getInt(sect, iniKey));
  };
  auto setFloat = [&](const char* key, const std::string& sect, const char* iniKey) {
    d->set(key, ip.getFloat(sect, iniKey));
  };
  auto setText = [&](const char* key, const std::string& sect, const char* iniKey) {
    d->set(key, ip.get(sect, iniKey));
  };
  auto setList = [&](const char* key, const std::string& sect, const char* iniKey) {
    d->set(key, ip.getStringList(sect, iniKey));
  };

  const std::string dataSource = ip.get(rt, "dataSource");
  const std::string chSect = "channels." + dataSource;
  const std::string root = getPath(ip.get(dirs, "rootDir"));

  d->set("homeDir", homeDir());
  d->set("dataSource", dataSource);
  setInt("autoDetectDataSource", rt, "autoDetectDataSource");
  d->set("deflated", false);
  setInt("appendLogfile", out, "appendClassificationOutput");
  setInt("preClassificationSmoothing", rt, "preClassificationSmoothing");
  setInt("postClassificationAveraging", rt, "postClassificationAveraging");
  setInt("averaging", rt, "postClassificationAveraging");
  setList("modelTypes", chSect, "modelTypes");
  setList("nodeTypes", chSect, "nodeTypes");
  setInt("rtGauge", rt, "realTimeClassification");
  setInt("normalizedOutput", rt, "normalizedOutputFromTraining");
  setInt("latentVectorSpaceOutput", rt, "latentVectorSpaceOutputFromTraining");
  setInt("compressedDataOutput", rt, "compressedDataOutputFromTraining");
  setInt("replaceNoisyTrainingData", rt, "replaceNoisyTrainingData");
  setFloat("trainingDataStDevLimit", rt, "trainingDataStDevLimit");
  setInt("nLatentVectors", rt, "nLatentVectors");
  setInt("interpolate", rt, "interpolateInputData");
  setInt("renormDeflationWeights", rt, "renormDeflationWeights");
  setInt("writeRealtimeDiagnostic", rt, "writeRealtimeDiagnostic");
  setInt("writeRealtimeClassificationOutput", rt, "writeRealtimeClassificationOutput");
  setInt("minNumFeatures", rt, "minimumNumberOfDeflatedFeatures");

  d->set("rootDir", checkDir(root));
  d->set("modelDir", checkDir(root + ip.get(dirs, "models")));
  d->set("splitDir", checkDir(root + ip.get(dirs, "splitData")));
  const std::string diagDir = checkDir(root + ip.get(dirs, "diagnosticData"));
  d->set("diagDir", diagDir);
  // The folder the user layer was read from; conf of the second reading may differ from
  // the first reading's, which named that folder.
  const std::string userLayer = ip.config ? ip.configFilename : std::string();
  d->set("userDir", userLayer.empty() ? confFolderOf(ip) : userLayer.substr(0, userLayer.find_last_of("/\\") + 1));
  d->set("rtDiagFilename", diagDir + "rt_" + localTimeText(buildTime.value_or(std::time(nullptr)), "%Y%m%d_%H%M%S") + ".txt");
  d->set("classificationDir", checkDir(root + ip.get(dirs, "classificationOutput")));

  // The folder remembered by writeDataDir beats the configured one. An empty text means that
  // nothing was remembered and leaves the configured one standing.
  std::string dataDir = ip.get(dirs, "dataDir");
  try {
    std::string stored = getDataDir();
    if (!stored.empty()) dataDir = stored;
  } catch (const std::exception&) {
    // no stored data folder: keep the configured one
  }
  // getDataDir keeps the line end, which must go before the existence test. A stored text of just
  // a line end becomes empty here and so falls back to root.
  dataDir = stripLineEnds(dataDir);
  if (dataDir.empty() || !pathExists(dataDir)) dataDir = root;
  d->set("dataDir", dataDir);
  d->set("statisticDir", checkDir(root + ip.get(dirs, "statistic")));
  d->set("classificationOutputDir", checkDir(root + ip.get(dirs, "classificationOutput")));

  setInt("nLoops", rt, "nLoops");
  setFloat("trainingFraction", rt, "trainingFraction");
  setInt("kFold_k", rt, "kFold_k");
  setInt("lenArray", rt, "lenArray");
  setInt("run_kFold", rt, "run_kFold");
  setInt("run_CV", rt, "run_CV");
  setFloat("SampleFreq", chSect, "SampleFreq");
  d->set("validSampleFreqs", ip.getFloatList(ch, "validSampleFreqs"));
  setText("MainsFreq", ch, "mainsFreq");
  setInt("EMG_usesEEGchs", ch, "EMG_usesEEGchs");
  setList("EMG_FreqRanges", ch, "EMG_FreqRanges");
  setText("EMGrefName", ch, "EMG_ref");
  setInt("removeEOG", ch, "removeEOG");
  d->set("avgHRCorrection", 0.0);
  setInt("saveTextEpochVector", out, "saveTextEpochVectors");
  setInt("saveTextModels", out, "saveTextModels");
  setInt("realTimeClassification", rt, "realTimeClassification");
  setText("mvnpdfNormalize", rt, "mvnpdfNormalize");
  setInt("meanOfMeans", rt, "CenterVector_MeanOfMeans");  // an integer switch like its neighbours
  setFloat("limitFactor", rt, "limitFactor");
  setList("bands", "bands", "bands");
  setInt("sendingModelNames", "Nimbrel", "sendModelNames");
  setText("RelvanterDir", "Nimbrel", "RelvanterDir");
  setText("RelvanterDir2", "Nimbrel", "RelvanterDir2");
  setText("updater", "Nimbrel", "updater");
  setText("autoDeflateType", "Nimbrel", "autoDeflateType");
  setFloat("deflateArg", "Nimbrel", "deflateArg");
  setFloat("zevVersion", out, "zevVersion");
  setInt("smoothingLen", rt, "preTrainingSmoothing");
  setFloat("epochLength", "fft", "epochLength");
  setInt("showFeatureListPage", rt, "showFeatureListPage");
  setInt("useLastFL", rt, "useLastFeatureList");
  setFloat("df", "fft", "df");
  setFloat("startFreq", "fft", "startFreq");
  setFloat("endFreq", "fft", "endFreq");
  auto skip = std::make_shared<Record>();
  skip->fields["HEAD"] = ip.getInt(rt, "nEpochsToSkipHEAD");
  skip->fields["CHU"] = ip.getInt(rt, "nEpochsToSkipCHU");
  d->set("nEpochsToSkip", RecordPtr(skip));
  setInt("maxConsecutiveDroppedPackets_ms", "QualityOfData", "maxConsecutiveDroppedPackets_ms");
  setFloat("maxTotalDroppedPackets_ms", "QualityOfData", "maxTotalDroppedPackets_ms");
  setFloat("maxConsecutiveMissingBeats", "QualityOfData", "maxConsecutiveMissingBeats");
  setInt("maxTotalMissingBeats", "QualityOfData", "maxTotalMissingBeats");
  auto types = ip.getStringList(ch, "possibleDataTypes");
  d->set("possibleDataTypes", types);
  // The INI key is also the dictionary key: a type "EEG" reads and stores "defaultEEGChOrder".
  for (const auto& t : types) {
    std::string key = "default" + t + "ChOrder";
    d->set(key, ip.getStringList(ch, key));
  }

  // The layout comes last.
  EvProps fresh;
  fresh.lenFlags = ip.getInt("epochVectors", "lenFlags");
  d->setEvProps(fresh);
  auto headNames = ip.getStringList(chSect, "orderedHEADChNames");
  d->set("orderedHEADChNames", headNames);
  fresh.nodes["HEAD"] = calcEpochVectorLength("HEAD", *d, headNames, ip);
  // HEAD must be in the dictionary before CHU is measured, because the CHU branch takes its start
  // from the stored HEAD flagend.
  d->setEvProps(fresh);
  std::vector<std::string> chuNames;
  auto nodeTypes = d->getStringList("nodeTypes");
  if (std::find(nodeTypes.begin(), nodeTypes.end(), "CHU") != nodeTypes.end()) {
    chuNames = ip.getStringList(chSect, "orderedCHUChNames");
    d->set("orderedCHUChNames", chuNames);
  }
  // The CHU entry is made even when nodeTypes has no CHU. The empty name list makes no difference,
  // as that branch does not read the montage.
  fresh.nodes["CHU"] = calcEpochVectorLength("CHU", *d, chuNames, ip);
  fresh.lenVector = fresh.nodes["CHU"].flagend;
  d->setEvProps(fresh);
  return d;
}

PlotParams getPlotParams(const IniArg& passedIP, const std::string& plotName) {
  const iniParser& ip = passedIP.reader();
  const std::string s = plotName + ".plot";
  PlotParams p;
  // Gives the fallback for every IniError kind but Interpolation. The keys read without this
  // helper let their errors through to the caller.
  auto floatOr = [&](const char* key, double fallback) {
    try {
      return ip.getFloat(s, key);
    } catch (const IniError& e) {
      if (e.kind() == IniError::Kind::Interpolation) throw;  // broken, not absent
      return fallback;
    }
  };
  p.sampleFreq = ip.getFloat(s, "sampleFreq");
  p.fullScaleVoltage = ip.getFloat(s, "fullScaleVoltage");
  p.vOffset = ip.getFloat(s, "vOffset");
  p.unitText = ip.get(s, "unitText");
  if (p.unitText == "None") p.unitText.clear();
  p.scUnits = ip.getFloat(s, "scUnits");
  p.plotBackgroundColor = ip.get(s, "plotBackgroundColor");
  p.plotCanvasSize = ip.getIntList(s, "plotCanvasSize");
  p.gridlineColor = ip.get(s, "gridlineColor");
  p.scaleBarHeight = ip.getInt(s, "scaleBarHeight");
  // These three fallbacks repeat the member defaults of PlotParams, so keep the two in step.
  p.spanFactor = floatOr("spanFactor", 96.0);
  p.lowerScaleLimit = floatOr("lowerScaleLimit", -1e50);
  p.upperScaleLimit = floatOr("upperScaleLimit", 1e50);
  p.plotLineThickness = ip.getInt(s, "plotLineThickness");
  p.plotSize = ip.getIntList(s, "plotSize");
  p.plotLineColor = ip.getStringList(s, "plotLineColor");
  auto pos = ip.getIntList(s, "plotPos");
  if (pos.size() != 2) throw IniError(IniError::Kind::BadValue, "'plotPos' in section '" + boundedText(s) + "' needs two integers");
  p.plotPosX = pos[0];
  p.plotPosY = pos[1];
  p.timeUnits = ip.get(s, "timeUnits");
  p.visible = ip.getIntList(s, "visible");
  p.headonly = ip.get("runtimeOptions", "dataSource") == "NimbrelHEADonly";
  p.timeAxis = ip.getInt(s, "timeAxis");
  return p;
}

// Keeps the text up to the last "/": "/d/run/a.dat" stores "/d/run/", but "/d/run" stores "/d/",
// so a folder must be passed with its trailing slash.
void writeDataDir(const std::string& dir) {
  auto cut = dir.rfind('/');
  std::string folder = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
  writeFileAtomically(userDir() + "dataDir.txt", folder);
}

std::string getDataDir() {
  std::string text = readFileText(userDir() + "dataDir.txt");
  auto nl = text.find('\n');
  // The first line is returned with its "\n", so callers must strip it, as initDCTParams does.
  return nl == std::string::npos ? text : text.substr(0, nl + 1);
}

// "run.tar.gz" gives "run.tar" and "gz". "name." and "name" both give "name" and "", so the
// original text cannot always be rebuilt from the pair.
std::pair<std::string, std::string> fileExt(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return {filename, ""};
  return {filename.substr(0, dot), filename.substr(dot + 1)};
}

// Names A, B, C give A, B, C, A-avg, B-avg, C-avg, A-B, A-C, B-C. For n names that is 2n +
// n(n-1)/2 entries, the count calcEpochVectorLength multiplies by columnsPerEEGFeature.
std::vector<std::string> makeDiffChNameList(const std::vector<std::string>& chNames) {
  std::vector<std::string> out(chNames);
  for (const auto& n : chNames) out.push_back(n + "-avg");
  for (size_t i = 0; i < chNames.size(); ++i)
    for (size_t j = i + 1; j < chNames.size(); ++j) out.push_back(chNames[i] + "-" + chNames[j]);
  return out;
}

// Empty items are kept: "a,,b" gives three and "a," gives two. Empty text gives one empty item, so
// the list is never empty.
std::vector<std::string> splitMontage(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    auto p = text.find(',', start);
    items.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return items;
}

// Lays out one node as consecutive ranges: data, then var, then flags. For CHU the HEAD entry must
// already be in dct's evProps. Another node type gets full = false and just lenFlags filled in.
NodeLayout calcEpochVectorLength(const std::string& nodeType, const ParamDict& dct,
                                 const std::vector<std::string>& montage, const IniArg& passedIP) {
  const iniParser& ip = passedIP.reader();
  const std::string ev = "epochVectors";
  NodeLayout e;
  e.lenFlags = ip.getInt(ev, "lenFlags");
  if (nodeType == "HEAD") {
    const long long C = ip.getInt(ev, "columnsPerEEGFeature");
    long long nEEG = 0, nEMG = 0;
    for (const auto& name : montage) {
      if (name.rfind("EEG_", 0) == 0) ++nEEG;
      if (name.rfind("EMG_", 0) == 0 || name == "EMG") ++nEMG;
    }
    const long long nb = static_cast<long long>(dct.getStringList("EMG_FreqRanges").size());
    // Four EEG names give 2*4 + 4*3/2 = 14 features; with 10 columns each, lenEEG is 140.
    const long long lenEEG = (2 * nEEG + nEEG * (nEEG - 1) / 2) * C;
    long long lenEMG = nb * nEMG;
    // With 3 frequency ranges, 1 EMG name and 4 EEG names, lenEMG is 3, or 3 + 12 = 15 when this
    // switch is on.
    if (dct.getInt("EMG_usesEEGchs") != 0) lenEMG += nb * nEEG;
    const long long lenEOG = ip.getInt(ev, "lenEOG");
    e.varThreshold = ip.getFloat(ev, "HEADvarThreshold");
    e.lenData = e.varstart = lenEEG + lenEMG + lenEOG;
    // For 4 channels this is 10, the pairs i<=j of a symmetric 4 by 4 matrix. With lenEOG 2 and
    // lenFlags 5 the example continues: varstart 140 + 15 + 2 = 157, varend 167, flagend 172.
    e.varlength = (nEEG * nEEG + nEEG) / 2;
    e.varend = e.varstart + e.varlength;
    e.flagstart = e.varend;
    e.flagend = e.flagstart + e.lenFlags;
  } else if (nodeType == "CHU") {
    const long long start = dct.evProps()->node("HEAD").flagend;
    e.lenData = ip.getInt(ev, "lenECG");
    e.varThreshold = ip.getFloat(ev, "CHUvarThreshold");
    // Continuing from flagend 172 with lenECG 8, varstart is 180. The var range is empty, so the
    // flags run from 180 to 185, which is also lenVector.
    e.varstart = start + e.lenData;
    e.varlength = 0;
    e.varend = e.flagstart = e.varstart;
    e.flagend = e.flagstart + e.lenFlags;
    e.lenVector = e.flagend;
  } else {
    e.full = false;
  }
  return e;
}

// The node type forms the key, so "HEAD" reads the same HEADvarThreshold that
// calcEpochVectorLength puts in the layout.
double getVarThreshold(const std::string& nodeType, const IniArg& passedIP) {
  return passedIP.reader().getFloat("epochVectors", nodeType + "varThreshold");
}

// dct must already hold EMG_FreqRanges and EMG_usesEEGchs. Its evProps is replaced twice, first by
// a record with HEAD alone, which the CHU step needs, so an exception in between leaves that
// partial record in dct.
EvPropsPtr buildEpochVectorLayout(ParamDict& dct, const std::vector<std::string>& headMontage,
                                  const IniArg& passedIP) {
  const iniParser& ip = passedIP.reader();
  EvProps layout;
  layout.nodes["HEAD"] = calcEpochVectorLength("HEAD", dct, headMontage, ip);
  layout.lenFlags = layout.nodes["HEAD"].lenFlags;
  dct.setEvProps(layout);
  layout.nodes["CHU"] = calcEpochVectorLength("CHU", dct, {}, ip);
  layout.lenVector = layout.nodes["CHU"].flagend;
  layout.lenFlags = layout.nodes["CHU"].lenFlags;
  dct.setEvProps(layout);
  return dct.evProps();
}

}  // namespace nimbrel
