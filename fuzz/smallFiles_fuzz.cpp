// The small readers of outside text: the classification output file, the model montage
// line of "model files.txt", the EOG formula parser and chooser, and the EMG range
// parser. Each either gives its result or fails with its described error; what it
// returns must agree with its input (every column as long as the row count, formula
// columns inside the montage).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/sharedFiles.h"
#include "fuzzScratch.h"
#include "preprocessing/EOGderivation.h"

using namespace nimbrel;

namespace {

std::string g_dir;

std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(sep, start);
    out.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos || out.size() > 64) return out;
    start = p + 1;
  }
}

void checkColumns(const std::vector<long long>& cols, size_t montageSize) {
  for (long long c : cols)
    if (c < 0 || static_cast<size_t>(c) >= montageSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzzing::makeScratchFolder("small");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  fuzzing::writeBytes(g_dir + "out.csv", data, size);
  try {
    const ClassificationOutput c = readClassificationOutput(g_dir + "out.csv");
    const auto n = static_cast<size_t>(c.nRows);
    // A column the header lacks stays empty; any other holds one number per row.
    for (const auto* col : {&c.values.timeStamp, &c.values.qualityOfData})
      if (!col->empty() && col->size() != n) std::abort();
    for (const auto& [model, types] : c.values.models)
      for (const auto& [type, methods] : types)
        for (const auto& [method, column] : methods)
          if (column.size() != n) std::abort();
  } catch (const std::runtime_error&) {
  }

  fuzzing::writeBytes(g_dir + "model files.txt", data, size);
  try {
    if (const auto montage = getModelMontage(g_dir); montage && montage->size() > size) std::abort();
  } catch (const std::runtime_error&) {
  }

  // Montage names on the first line, a formula on the second, EMG ranges on the third.
  const auto lines = splitAt(text, '\n');
  std::vector<std::string> montage = splitAt(lines[0], ',');
  montage.insert(montage.begin(), "Time (s)");
  const std::string formula = lines.size() > 1 ? lines[1] : std::string();
  try {
    const ParsedEOGFormula p = parseEOGformula(formula, montage);
    if (p.plus.has_value() != p.minus.has_value()) std::abort();
    if (p.plus) checkColumns(*p.plus, montage.size());
    if (p.minus) checkColumns(*p.minus, montage.size());
  } catch (const std::invalid_argument&) {
  }
  const EOGFormulas chosen = chooseEOGformula(montage);
  for (const auto* f : {&chosen.heog, &chosen.veog}) {
    if (!*f) continue;
    const ParsedEOGFormula p = parseEOGformula(*f, montage);  // a chosen formula names montage channels
    if (!p.plus || !p.minus) std::abort();
  }
  if (lines.size() > 2) {
    try {
      for (const auto& r : parseEMGfreqs(splitAt(lines[2], ',')))
        if (r.size() != 2) std::abort();
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
