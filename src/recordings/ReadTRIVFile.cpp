#include "recordings/ReadTRIVFile.h"

#include <cmath>
#include <filesystem>
#include <sstream>

#include "config/bytes.h"
#include "config/numtext.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// Longest rate text we accept; the header text is skipped, never held.
constexpr std::int64_t kMaxRateText = 4096;

}  // namespace

ReadTRIVFile::ReadTRIVFile(ReadZFileOwner& owner, const std::string& name, const std::string& node,
                           std::shared_ptr<ParamDict> dict, std::shared_ptr<const iniParser> reader)
    : ReadZFile(owner, node, std::move(dict), std::move(reader), false) {
  construct(name);
}

ReadTRIVFile::~ReadTRIVFile() = default;

std::string ReadTRIVFile::badFile(const std::string& what) const {
  return "Cannot read the amplifier recording " + inQuotes(filename) + ": " + what;
}

void ReadTRIVFile::closeFile() {
  fl.closeFile();
  buf_.clear();
  pos_ = 0;
  fileDone_ = true;
}

long long ReadTRIVFile::recordsPerRead() const {
  return std::max(1LL, static_cast<long long>(kSecondsPerRead * sampleFreq));
}

double ReadTRIVFile::initScale() {
  scale = ip->getFloat("triv", "HEAD_VoltsPerBit") / ip->getFloat("triv", "HEAD_AnalogGain");
  return scale;
}

Validity ReadTRIVFile::openFile(const std::string& name) {
  adcCounter = 0;
  recordIndex_ = 0;
  if (!fl.openByRule(name)) return badFile("the file cannot be opened: " + fl.refusal().textFor(name));
  // The size of what was opened, not of whatever the name holds by now.
  fl.seekg(0, std::ios::end);
  const std::streamoff size = fl.tellg();
  fl.seekg(0);
  if (size < 0 || !fl) return badFile("the file cannot be read");
  std::int64_t left = static_cast<std::int64_t>(size);

  auto readInt = [&](std::int32_t& out) {
    unsigned char b[4];
    if (left < 4 || !fl.read(reinterpret_cast<char*>(b), 4)) return false;
    left -= 4;
    out = loadBE<std::int32_t>(b);
    return true;
  };
  // A length-prefixed text; lengths are checked against the bytes really there.
  auto readText = [&](std::int64_t maxLen, std::string& out) {
    std::int32_t n = 0;
    if (!readInt(n) || n < 0 || n > left || n > maxLen) return false;
    out.resize(static_cast<size_t>(n));
    if (n > 0 && !fl.read(out.data(), n)) return false;
    left -= n;
    return true;
  };

  std::int32_t marker = 0;
  if (!readInt(marker) || marker != kMarker) return badFile("it does not begin with the amplifier file marker");
  std::string ident;
  const auto identLen = static_cast<std::int64_t>(std::char_traits<char>::length(kIdentification));
  if (!readText(identLen, ident) || ident != kIdentification)
    return badFile("its identification is not " + inQuotes(std::string(kIdentification)));

  std::string rateText;
  if (!readText(kMaxRateText, rateText)) return badFile("the sample rate text is missing or too long");
  std::istringstream words(rateText);
  std::string w1, w2;
  words >> w1 >> w2;
  const auto rate = parseDouble(w2);
  if (!rate || !std::isfinite(*rate) || *rate <= 0.0)
    return badFile("the sample rate text " + inQuotes(rateText) + " gives no rate");
  setSampleFreq(*rate);
  spip->set("MainsFreq", std::string("60"));

  std::int32_t headerLen = 0;
  if (!readInt(headerLen) || headerLen < 0 || headerLen > left) return badFile("the header text length is wrong");
  fl.seekg(headerLen, std::ios::cur);
  if (!fl) return badFile("the header text cannot be skipped");

  const std::string key = "ordered" + nodeType + "ChNames";
  makeChannelMap(spip->getStringList(key));
  for (size_t i = 0; i < dtPos().size(); ++i)
    if (dtPos()[i] >= nColumns)
      return badFile("channel " + boundedText(sMontage[i + 1]) + " of " + boundedText(key) + " stands at position " + formatInt(dtPos()[i] + 1) +
                     ", beyond the " + formatInt(nColumns) + " values of a record");
  if (!std::isfinite(initScale())) return badFile("section 'triv' gives no finite scale");
  setupArrays();
  values_.assign(static_cast<size_t>(nColumns), 0.0);
  return true;
}

long long ReadTRIVFile::getLines() {
  if (eof) return 0;
  const size_t recSize = 8 * static_cast<size_t>(nColumns);
  long long bytesRead = 0;
  if (buf_.size() - pos_ < recSize && !fileDone_) {
    // Whole records only, so a record never straddles two reads.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    const size_t old = buf_.size();
    const size_t want = static_cast<size_t>(recordsPerRead()) * recSize;
    buf_.resize(old + want);
    fl.read(reinterpret_cast<char*>(buf_.data() + old), static_cast<std::streamsize>(want));
    const auto got = static_cast<size_t>(fl.gcount());
    buf_.resize(old + got);
    if (got < want) fileDone_ = true;
    bytesRead = static_cast<long long>(got);
  }
  long long storedBytes = 0;
  while (buf_.size() - pos_ >= recSize) {
    const unsigned char* p = buf_.data() + pos_;
    for (size_t k = 0; k < values_.size(); ++k) values_[k] = loadBE<double>(p + 8 * k) * scale;
    // Time and counter follow the record's place in the file, so a record that is not
    // stored (a value that is not a number) leaves a gap that the next one fills.
    const SampleRecord rec{static_cast<double>(recordIndex_) / sampleFreq, adcCounter, values_, recordIndex_ + 1};
    if (!handlePacket(rec)) break;  // the ring is full: the rest waits for the next call
    pos_ += recSize;
    storedBytes += static_cast<long long>(recSize);
    adcCounter = (adcCounter + 1) % ADC_CounterSize;
    ++recordIndex_;
  }
  // A partial record at the end of the file (an interrupted recording) is never stored.
  if (fileDone_ && !partialWarned_ && buf_.size() - pos_ > 0 && buf_.size() - pos_ < recSize) {
    partialWarned_ = true;
    addWarning("Warning: " + sourceName() + ": the last record (record " + formatInt(recordIndex_ + 1) +
               ") is incomplete (" + formatInt(static_cast<long long>(buf_.size() - pos_)) + " of " +
               formatInt(static_cast<long long>(recSize)) + " bytes); it was skipped (an interrupted recording?)");
  }
  return bytesRead > 0 ? bytesRead : storedBytes;
}

}  // namespace nimbrel
