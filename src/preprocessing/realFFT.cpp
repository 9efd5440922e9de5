#include "preprocessing/realFFT.h"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace nimbrel {
namespace {

std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// Plans live as long as the process: every preprocessor of a length shares one.
struct PlanCache {
  std::map<long long, fftw_plan> plans;
  ~PlanCache() {
    for (auto& kv : plans) fftw_destroy_plan(kv.second);
  }
};

fftw_plan planFor(long long n) {
  static PlanCache cache;
  auto& plans = cache.plans;
  std::lock_guard lock(plannerMutex());
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  const int len = static_cast<int>(n);
  double* in = fftw_alloc_real(static_cast<size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
  if (!in || !out) {
    fftw_free(in);
    fftw_free(out);
    throw std::bad_alloc();
  }
  // FFTW_ESTIMATE leaves the buffers alone and picks the same plan on every run, so a
  // recording gives the same numbers each time it is preprocessed.
  fftw_plan p = fftw_plan_dft_r2c_1d(len, in, out, FFTW_ESTIMATE);
  fftw_free(in);
  fftw_free(out);
  if (!p) throw std::runtime_error("cannot plan an FFT of length " + std::to_string(n));
  plans.emplace(n, p);
  return p;
}

}  // namespace

void RealFFT::FreeBuffer::operator()(void* p) const { fftw_free(p); }

RealFFT::RealFFT(long long n) : n_(n), plan_(nullptr) {
  if (n < 1 || n > (1LL << 30)) throw std::invalid_argument("FFT length " + std::to_string(n) + " is out of range");
  plan_ = planFor(n);
  in_.reset(fftw_alloc_real(static_cast<size_t>(n)));
  out_.reset(reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(static_cast<size_t>(nBins()))));
  if (!in_ || !out_) throw std::bad_alloc();
}

RealFFT::~RealFFT() = default;

void RealFFT::windowedTransform(const double* samples, const double* window, std::complex<double>* out) {
  double* in = in_.get();
  for (long long t = 0; t < n_; ++t) in[t] = samples[t] * window[t];
  // The new-array execute keeps the shared plan untouched; both buffers come from
  // fftw_alloc and so have the alignment the plan was made for.
  fftw_execute_dft_r2c(plan_, in, reinterpret_cast<fftw_complex*>(out_.get()));
  std::memcpy(static_cast<void*>(out), out_.get(), static_cast<size_t>(nBins()) * sizeof(std::complex<double>));
}

void RealFFT::addSegmentPower(const double* samples, const double* window, long long step, long long nSegments,
                              double* power) {
  double* in = in_.get();
  const std::complex<double>* spec = out_.get();
  const long long nb = nBins();
  for (long long s = 0; s < nSegments; ++s) {
    const double* seg = samples + s * step;
    for (long long t = 0; t < n_; ++t) in[t] = seg[t] * window[t];
    fftw_execute_dft_r2c(plan_, in, reinterpret_cast<fftw_complex*>(out_.get()));
    for (long long k = 0; k < nb; ++k) power[k] += std::norm(spec[k]);
  }
}

}  // namespace nimbrel
