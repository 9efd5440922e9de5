#include "preprocessing/convertRelvantFile.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "config/fileUtil.h"
#include "config/folderHold.h"
#include "config/getParams.h"
#include "preprocessing/processRunner.h"

namespace nimbrel {

const char* const relvantConverterMissing =
    "Preprocessor could not find relvant file converter.\n"
    "Please make sure Relvanter is installed in order\n"
    "to be able to access the converter.\n";

namespace {

namespace fs = std::filesystem;

const char* const kSuffixes[] = {"eeg", "chu", "triggers"};

// File names are UTF-8 text on every platform.
fs::path toPath(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string exportName(const std::string& base, const std::string& suffix) { return base + "_" + suffix + ".csv"; }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(toPath(path), ec);
}

// Runs the export tool on `file`; true when it ended well.
bool runExportTool(const std::string& toolDir, const std::string& file) {
  const std::string tool = toolDir + "Korrivan.exe";
  return runProgram(tool, {tool, "--combine-chu", file}).succeeded();
}

// Renames without replacing: an existing target is a failure, like a missing source.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (exists(to) || !exists(from)) return false;
  return !fileOps().rename(from, to);
}

}  // namespace

std::optional<std::string> convertRelvantFile(const std::string& filename, const ParamDict& dct) {
  // By the rule and without waiting: a pipe or another member's link at the name is
  // refused, naming it.
  InputFileStream in(filename);
  if (!in.is_open()) throw std::runtime_error("cannot read the recording " + filename + ": " + in.refusal().textFor(filename));
  char head[12] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<size_t>(in.gcount());
  const std::string bytes(head, got);

  const std::string base = fileExt(filename).first;
  if (got >= 12 && bytes.compare(5, 7, "relvant") == 0) {
    const std::string copy = base + "_v5.relvant";
    if (!exists(copy)) {
      const std::string updater = dct.getString("RelvanterDir2") + dct.getString("updater") + ".exe";
      if (!runProgram(updater, {updater, filename}).succeeded() || !exists(copy)) return relvantConverterMissing;
    }
    if (!runExportTool(dct.getString("RelvanterDir"), copy)) return relvantConverterMissing;
    for (const char* suffix : kSuffixes)
      if (!renameNoReplace(exportName(base + "_v5", suffix), exportName(base, suffix))) return relvantConverterMissing;
    return std::nullopt;
  }
  if (got >= 4 && bytes.compare(1, 3, "HDF") == 0) {
    if (!runExportTool(dct.getString("RelvanterDir"), filename)) return relvantConverterMissing;
    if (!exists(exportName(base, "eeg"))) return relvantConverterMissing;
    return std::nullopt;
  }
  return std::string(relvantUnknownFileType);
}

}  // namespace nimbrel
