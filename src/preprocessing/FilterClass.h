#pragma once
// Filter helper bound to one sampling rate: IIR design (Butterworth, Bessel),
// Savitzky-Golay taps, the Hamming window and one causal direct-form pass.
#include <Eigen/Dense>
#include <complex>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "preprocessing/filterChainKernel.h"

namespace nimbrel {

class iniParser;

// (numerator, denominator) of a direct-form filter. Its length in samples is the
// numerator's length.
struct CoefPair {
  std::vector<double> num;
  std::vector<double> den;
  std::size_t length() const { return num.size(); }
};

// Failures of the Savitzky-Golay design; `kind` tells a bad value from a bad size.
class SgolayError : public std::invalid_argument {
 public:
  enum class Kind { Value, Type };
  SgolayError(Kind kind, const std::string& what) : std::invalid_argument(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Channels x samples with each channel's samples contiguous.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class Filtering {
 public:
  // Largest prototype order designFilter accepts: the Bessel poles stay accurate to it,
  // and beyond it the expanded polynomials mean little in double precision anyway.
  static constexpr int maxPoles = 24;

  explicit Filtering(double sampleFreq);

  double sampleFreq() const { return sampleFreq_; }

  // IIR design by family ("butter"/"butterworth", "bessel") and band kind ("lowpass",
  // "highpass", "bandpass", "bandstop"); frequencies in Hz. Band kinds take the lower
  // and the upper edge. Throws std::invalid_argument for anything it cannot design.
  // With a response file the pair's response is folded into the accumulated response
  // and the file is rewritten.
  CoefPair designFilter(int poles, const std::vector<double>& cutoffFreq, const std::string& passband,
                        const std::string& filterType, const std::optional<std::string>& responseFile = std::nullopt);
  CoefPair designFilter(int poles, double cutoffFreq, const std::string& passband, const std::string& filterType,
                        const std::optional<std::string>& responseFile = std::nullopt) {
    return designFilter(poles, std::vector<double>{cutoffFreq}, passband, filterType, responseFile);
  }

  // Savitzky-Golay smoothing taps: polynomial degree `order` over `kernel` samples.
  // Both are truncated to integers and made non-negative first. Throws SgolayError.
  CoefPair designSgolayfilt(double order = 4, double kernel = 11) const;

  // Symmetric Hamming window of M points.
  static Eigen::VectorXd hamming(long long M);

  // One causal pass from zero state. The 1-D form filters the vector; the 2-D form
  // filters along `axis` (1: each row, the default; 0: each column).
  static Eigen::VectorXd filt(const Eigen::Ref<const Eigen::VectorXd>& data, const CoefPair& coefs);
  template <class Derived>
    requires(Derived::RowsAtCompileTime == Eigen::Dynamic && Derived::ColsAtCompileTime == Eigen::Dynamic)
  static typename Derived::PlainObject filt(const Eigen::MatrixBase<Derived>& data, const CoefPair& coefs,
                                            int axis = 1) {
    typename Derived::PlainObject out = data;
    filtInPlace(out, coefs, axis);
    return out;
  }
  // The same pass in place, for callers that own their window (a matrix or a block
  // of one; the block may be a temporary, as in m.middleRows(1, 4), which writes
  // through to its matrix).
  template <class Target>
    requires(std::derived_from<std::remove_cvref_t<Target>, Eigen::MatrixBase<std::remove_cvref_t<Target>>> &&
             !std::is_const_v<std::remove_reference_t<Target>>)
  static void filtInPlace(Target&& target, const CoefPair& coefs, int axis = 1) {
    auto& data = target;
    checkAxis(axis);
    const Eigen::Index lanes = axis == 1 ? data.rows() : data.cols();
    const Eigen::Index n = axis == 1 ? data.cols() : data.rows();
    if (n == 0 || lanes == 0) return;
    const Eigen::Index step = axis == 1 ? data.colStride() : data.rowStride();
    const Eigen::Index laneStep = axis == 1 ? data.rowStride() : data.colStride();
    Normalised c(coefs);
    for (Eigen::Index l = 0; l < lanes; ++l) {
      double* p = data.data() + l * laneStep;
      c.run(p, step, p, step, n);
    }
  }

  // Several signals through a chain of pairs, side by side and in place: lanes[i]
  // points at the first of n samples spaced `stride` doubles apart. Blocks of a few
  // signals (one to three vector registers wide) are interleaved sample by sample in one
  // buffer, filtered through chain[0], chain[1], ... and written back once; every value gets
  // the operations, in the order, that filtInPlace pair by pair and signal by signal
  // gives it, so the results are the same bits.
  static void filtChainInPlace(std::span<double* const> lanes, std::ptrdiff_t stride, std::ptrdiff_t n,
                               std::span<const CoefPair* const> chain);

  // The kernel of side-by-side chains: the wide one (256-bit registers, where the build
  // and the processor have them; the default there) or the portable one. Both give the
  // same bits; tests switch to check that. Returns whether the wide kernel is now in use.
  static bool useWideChainKernel(bool wide);
  static bool wideChainKernel();

  // Coefficients normalised by the first denominator value, both padded to one
  // length, with the running state of one pass.
  class Normalised {
   public:
    explicit Normalised(const CoefPair& coefs);
    // Filters n samples read every inStride doubles into out (every outStride);
    // in and out may be the same signal.
    void run(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride,
             std::ptrdiff_t n);
    std::size_t order() const { return z_.size(); }
    bool isFIR() const { return fir_; }
    const double* b() const { return b_.data(); }
    const double* a() const { return a_.data(); }

   private:
    // The direct form of the same pass with a state carried in the running sums.
    void runRecursive(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride,
                      std::ptrdiff_t n);
    // An FIR pair (every later denominator value 0) as direct sums; false when the
    // recursive form must give the result (see the source).
    bool runFIR(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride, std::ptrdiff_t n);

    std::vector<double> b_, a_, z_, x_;
    bool fir_ = false;
  };

  // A chain made ready once for many side-by-side passes (as filtChainInPlace), its
  // normalised pairs and buffers kept from pass to pass. One pass at a time.
  class Chain {
   public:
    Chain() = default;
    explicit Chain(std::span<const CoefPair* const> chain);
    void run(std::span<double* const> lanes, std::ptrdiff_t stride, std::ptrdiff_t n);
    // The same from input lanes into as many output lanes (the same ones, or others
    // that do not overlap them); throws std::invalid_argument for unequal counts.
    void run(std::span<const double* const> in, std::ptrdiff_t inStride, std::span<double* const> out,
             std::ptrdiff_t outStride, std::ptrdiff_t n);

   private:
    std::vector<Normalised> pairs_;
    bool anyFIR_ = false;
    std::vector<chainkernel::Stage> stages_;
    std::vector<double> buffer_, state_;
  };

  // The accumulated response of designs that named a response file: frequencies in
  // Hz and complex values at 1000 points (empty until such a design).
  const std::vector<double>& responseFreqs() const { return respFreqs_; }
  const std::vector<std::complex<double>>& response() const { return resp_; }

  // ---- further operations for tools and experiments (preprocessing uses none) -------
  // Block-wise filtering with the state carried from block to block: the set-up keeps
  // the pair and the axis (as filt) and zeroes one state per lane of `data` (rows for
  // axis 1); each contFilter call goes on where the last block ended, so blocks give
  // what one pass over their concatenation gives. Throws std::invalid_argument for a
  // block whose lanes differ from the set-up's.
  void setupContFilter(const RowMatrix& data, const CoefPair& coeffs, int axis = 1);
  RowMatrix contFilter(const RowMatrix& data);
  // Zero-phase filtering: a pass, reversal, a second pass, reversal. The pair's response
  // is folded into the accumulated response (no file is written).
  Eigen::VectorXd filter(const Eigen::VectorXd& data, const CoefPair& coefs);
  // designFilter at a rate given per call, without a response file.
  static CoefPair justDesignFilter(double sampleFreq, int poles, const std::vector<double>& cutoffFreq,
                                   const std::string& passband, const std::string& filterType);
  // Equiripple (Parks-McClellan) FIR taps: band edges in Hz at the helper's rate, in
  // pairs (low, high) per band, one desired gain per band, all bands weighted alike.
  // Throws std::invalid_argument for edges that are not increasing within 0 .. fs/2,
  // a gain count that is not the band count, or fewer than 3 taps.
  std::vector<double> designFIR(int taps, const std::vector<double>& freqs, const std::vector<double>& gains) const;
  // Savitzky-Golay smoothing of a signal, centred and as long as the input: the taps of
  // designSgolayfilt, (kernel - 1) / 2 zeros appended, one pass, the first (kernel - 1) / 2
  // outputs dropped. Throws SgolayError as designSgolayfilt does.
  Eigen::VectorXd sgolayfilt(const Eigen::VectorXd& data, double order = 4, double kernel = 11) const;
  // Means of consecutive blocks of `fac` samples (a shorter last block over its own
  // count); the helper's rate is divided by `fac`. Throws for fac < 1.
  Eigen::VectorXd decimate(const Eigen::VectorXd& vec, long long fac);
  // Folds a pair's response into the accumulated response and writes the response file
  // as designFilter does; with `coeffsFN` the pair is also appended to that file
  // ("Num = ..." and "Den = ..." lines, then a blank line).
  void calcFilterResponse(const CoefPair& coeffs, const std::string& responseFile = "FilterResponse.csv",
                          const std::optional<std::string>& coeffsFN = std::nullopt);
  // Writes the accumulated response: "freq,mag,phase", then one line per frequency but 0 Hz.
  void saveFilterResponse(const std::string& filename) const;
  void restartFilterResponse();

  // Small array helpers.
  static void flipVector(Eigen::Ref<Eigen::VectorXd> data);  // reversed in place
  static Eigen::VectorXd rectify(const Eigen::VectorXd& data);  // absolute values
  // The first position of the largest value (-1 for an empty vector).
  static Eigen::Index findPosMax(const Eigen::VectorXd& y);
  // (smallest, largest); throws std::invalid_argument for an empty vector.
  static std::pair<double, double> findMinMax(const Eigen::VectorXd& y);
  // One value per line ("%f").
  static void saveYs(const Eigen::VectorXd& data, const std::string& filename);
  // "t,|value|" per line ("%f") for the samples at 2 s and later; t holds each sample's time.
  static void saveData(const Eigen::VectorXd& data, const std::string& filename, const Eigen::VectorXd& t);

 private:
  static void checkAxis(int axis);
  void foldResponse(const CoefPair& coefs, const std::string& responseFile);
  void accumulateResponse(const CoefPair& coefs);
  std::string responseText() const;

  // contFilter's set-up: the pair normalised, the axis, one state row per lane.
  std::vector<double> contB_, contA_;
  int contAxis_ = 1;
  Eigen::MatrixXd contState_;

  double sampleFreq_;
  std::vector<double> respFreqs_;
  std::vector<std::complex<double>> resp_;
};

// Name of a per-rate settings section: section + "." + int(fs) + "/" + mains text.
std::string perRateSection(const std::string& section, double sampleFreq, const std::string& mainsFreq);

// A stored pair `<name>CoeffsNum`, `<name>CoeffsDen` of section `section`. A one-value
// denominator marks an FIR filter and becomes 1 followed by zeros, as long as the
// numerator. Throws IniError for missing keys, std::invalid_argument for lists that
// no filter can use (empty, non-finite, a zero first denominator value).
CoefPair readStoredCoefficients(const iniParser& ip, const std::string& section, const std::string& name);

}  // namespace nimbrel
