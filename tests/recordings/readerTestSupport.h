#pragma once
// Shared pieces of the reader tests: the reader fixture (settings file and dictionary),
// an owner that collects reports, and an independent model of storing and epoching on
// an unbounded array to compare readers against.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/testFolder.h"
#include "recordings/ReadZFile.h"
#include "recordings/readerFixture.h"

namespace nimbrel::testing {

struct Report {
  std::string node;
  double time = 0.0;
  EpochRecord rec;
};

// Collects reports; thread-safe so that a live reader's thread can report.
class CollectingOwner : public ReadZFileOwner {
 public:
  void nodeEpochIsReady(const std::string& node, double t, const EpochRecord& r) override {
    {
      std::lock_guard lock(m_);
      if (throwOnReport) throw std::runtime_error("owner failed");
      reports_.push_back({node, t, r});
    }
    cv_.notify_all();
  }
  void crashed(const std::string& label) override {
    {
      std::lock_guard lock(m_);
      crashes_.push_back(label);
    }
    cv_.notify_all();
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(m_);
    return reports_;
  }
  std::vector<std::string> crashes() const {
    std::lock_guard lock(m_);
    return crashes_;
  }
  size_t count() const {
    std::lock_guard lock(m_);
    return reports_.size();
  }
  // Waits until at least n reports arrived; false after the deadline (never hangs).
  bool waitForReports(size_t n, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return reports_.size() >= n; });
  }
  bool waitForCrash(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return !crashes_.empty(); });
  }
  bool throwOnReport = false;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<std::string> crashes_;
};

// ---- model on an unbounded array ---------------------------------------------------------

struct InRecord {
  double t = 0.0;
  long long adc = 0;
  std::vector<double> values;
};

struct ModelRow {
  double t = 0.0;
  std::vector<double> ch;
  double flag1 = 0.0, flag2 = 0.0;
};

struct ModelSettings {
  double rate = 256.0;
  long long ewl = 256;  // epoch window in samples
  bool interpolate = true;
  long long beginOffset = 0, endOffset = 0;
  double epochLength = 1.0;
  long long P() const { return ewl + endOffset; }
};

// Stores records as the reader's rules say, without any ring. `starts`, when given,
// receives where each record's rows begin, then the row count.
inline std::vector<ModelRow> modelRows(const std::vector<InRecord>& recs, const ModelSettings& s,
                                       std::vector<long long>* starts = nullptr) {
  std::vector<ModelRow> rows;
  const double maxDelta = 0.9 * 256.0 / s.rate;
  double prevT = 0.0;
  long long prevAdc = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (starts) starts->push_back(static_cast<long long>(rows.size()));
    double t = recs[i].t;
    if (i > 0 && t < prevT) t = prevT + 0.0005;
    const double elapsed = t - prevT;
    const double byTime = std::round(elapsed * s.rate);
    long long gap = (recs[i].adc - prevAdc + 256) % 256;
    if (elapsed > maxDelta || std::fabs(byTime - static_cast<double>(gap)) > 3)
      gap = static_cast<long long>(std::min(std::max(byTime, -1.0), static_cast<double>(s.ewl)));
    if (i > 0 && gap > 1 && gap < s.ewl) {
      const ModelRow prev = rows.back();
      double ft = prevT;
      const double dt = elapsed / static_cast<double>(gap);
      for (long long p = 1; p < gap; ++p) {
        ft += dt;
        ModelRow r{ft, prev.ch, static_cast<double>(gap - 1), 1.0};
        for (size_t c = 0; c < r.ch.size(); ++c) {
          const double step = s.interpolate ? (recs[i].values[c] - prev.ch[c]) / static_cast<double>(gap) : 0.0;
          r.ch[c] = prev.ch[c] + static_cast<double>(p) * step;
        }
        rows.push_back(r);
      }
    }
    rows.push_back({t, recs[i].values, 0.0, 0.0});
    prevT = t;
    prevAdc = recs[i].adc;
  }
  if (starts) starts->push_back(static_cast<long long>(rows.size()));
  return rows;
}

struct ModelEpoch {
  double time = 0.0;
  long long start = 0;  // row index
  std::array<double, 2> flags{0, 0};
};

// One positioning on epoch time t, as the reader's rules say: `from` is the row of the
// previous start (0 at first), `reported` that of the last reported window (-1 before
// any), `stored` the records that have arrived. A start row among the arrived rows is
// the first at or after t (the out-pointer's row itself when it is later than t, and
// then the epoch takes its time); otherwise the epoch waits and starts at the first row
// written by the first later record whose time reaches t, its filled rows included. A
// start more than maxDeltaTimestamp after t (a forward jump) gives the epoch that
// row's time. A window is reported once. None when the recording ends first.
inline std::optional<ModelEpoch> modelPosition(const std::vector<ModelRow>& rows, const std::vector<long long>& starts,
                                               const ModelSettings& s, double t, long long from, long long reported,
                                               long long stored) {
  const long long n = static_cast<long long>(rows.size());
  const long long nRecs = static_cast<long long>(starts.size()) - 1;
  const long long avail = starts[static_cast<size_t>(std::min(stored, nRecs))];
  const double maxDelta = 0.9 * 256.0 / s.rate;
  auto T = [&](long long i) { return rows[static_cast<size_t>(i)].t; };
  ModelEpoch e;
  e.time = t;
  long long o = from;
  if (reported >= 0 && o == reported && o < avail - 1 && !(T(o) < t)) ++o;
  bool found = false;
  if (o < avail) {
    if (T(o) > t) {
      e.time = T(o);
      found = true;
    } else {
      while (o < avail - 1 && T(o) < t) ++o;
      found = T(o) >= t;
    }
  }
  if (found) {
    e.start = o;
  } else {
    long long k = stored;  // the received row of record k is its last row
    while (k < nRecs && T(starts[static_cast<size_t>(k) + 1] - 1) < t) ++k;
    if (k >= nRecs) return std::nullopt;
    e.start = starts[static_cast<size_t>(k)];
  }
  if (T(e.start) - e.time > maxDelta) e.time = T(e.start);
  if (e.start + s.P() > n - 1) return std::nullopt;
  for (long long k = 0; k < s.ewl; ++k) {
    e.flags[0] = std::max(e.flags[0], rows[static_cast<size_t>(e.start + k)].flag1);
    e.flags[1] += rows[static_cast<size_t>(e.start + k)].flag2;
  }
  return e;
}

// The ring rows of a reported window, warm-up and end margin included, as a matrix
// (rows x ring columns); rows before the recording's first row are left out.
inline Eigen::MatrixXd copyWindow(const ReadZFile& r, const EpochRecord& rec, long long firstIndexOfStart) {
  const long long before = std::min(r.beginOffset, firstIndexOfStart);
  const long long count = before + r.pointsAfterStart() + 1;
  Eigen::MatrixXd w(count, r.data.cols());
  for (Eigen::Index c = 0; c < r.data.cols(); ++c) w.col(c) = ringWindow(r.data, c, rec.firstDPofEpoch - before, count);
  return w;
}

inline Eigen::MatrixXd modelWindow(const std::vector<ModelRow>& rows, const ReadZFile& r, long long start) {
  const long long before = std::min(r.beginOffset, start);
  const long long count = before + r.pointsAfterStart() + 1;
  Eigen::MatrixXd w = Eigen::MatrixXd::Zero(count, r.data.cols());
  for (long long k = 0; k < count; ++k) {
    const ModelRow& row = rows[static_cast<size_t>(start - before + k)];
    w(k, 0) = row.t;
    for (size_t c = 0; c < row.ch.size(); ++c) w(k, 1 + static_cast<Eigen::Index>(c)) = row.ch[c];
    w(k, r.flagStartCol) = row.flag1;
    w(k, r.flagStartCol + 1) = row.flag2;
  }
  return w;
}

// Compares a window copied from a ring with the model's, skipping the EOG columns that
// preprocessing owns.
inline void expectSameWindow(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want, long long dataEndCol,
                             long long flagStartCol, const std::string& what) {
  ASSERT_EQ(got.rows(), want.rows()) << what;
  for (Eigen::Index c = 0; c < got.cols(); ++c) {
    if (c >= dataEndCol && c < flagStartCol) continue;
    for (Eigen::Index k = 0; k < got.rows(); ++k)
      ASSERT_DOUBLE_EQ(got(k, c), want(k, c)) << what << " row " << k << " column " << c;
  }
}

}  // namespace nimbrel::testing
