#pragma once
// Real-to-complex FFT of one length. Plans are made once per length for the whole
// process and reused; planning is serialised because the FFT library's planner is
// not thread-safe (executing a plan is). Each object owns aligned work buffers, so one
// object serves one thread at a time.
#include <complex>
#include <cstddef>
#include <memory>

struct fftw_plan_s;

namespace nimbrel {

class RealFFT {
 public:
  // n >= 1; throws std::invalid_argument otherwise.
  explicit RealFFT(long long n);
  RealFFT(const RealFFT&) = delete;
  RealFFT& operator=(const RealFFT&) = delete;
  RealFFT(RealFFT&&) noexcept = default;
  RealFFT& operator=(RealFFT&&) noexcept = default;
  ~RealFFT();

  long long size() const { return n_; }
  long long nBins() const { return n_ / 2 + 1; }  // 0 Hz included

  // Unnormalised transform (kernel exp(-2 pi i k t / n)) of n samples times `window`
  // (n values); writes bins 0 .. n/2 to `out`.
  void windowedTransform(const double* samples, const double* window, std::complex<double>* out);

  // Adds |transform|^2 of nSegments windowed segments, starting at samples, samples +
  // step, ..., to power[0 .. nBins).
  void addSegmentPower(const double* samples, const double* window, long long step, long long nSegments,
                       double* power);

 private:
  struct FreeBuffer {
    void operator()(void* p) const;
  };
  long long n_;
  fftw_plan_s* plan_;  // owned by the process-wide cache
  std::unique_ptr<double, FreeBuffer> in_;
  std::unique_ptr<std::complex<double>, FreeBuffer> out_;
};

}  // namespace nimbrel
