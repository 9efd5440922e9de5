/*
 * Tests filter design, the filter pass and the reading of stored coefficients, where a CoefPair
 * carries numerator and denominator from one to the next. Designs are compared with reference
 * tables within a tolerance scaled to the largest coefficient. The pass is first held against
 * reference outputs, with coefficients taken from the same tables so that design errors stay out.
 * It is then held bit for bit against literalPass, a plain recursion written here, for single
 * filters and for chains run over many lanes. One static switch selects the kernel for those
 * chains, and the test that changes it sets it back at its end.
 */
#include "preprocessing/FilterClass.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/iniParser.h"
#include "preprocessing/filterTestSupport.h"

namespace nimbrel {
namespace {

// Gives 0 for an empty list, so a scale taken from it is never negative.
double maxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Every value within tol times the largest magnitude of the reference.
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Scaling by the peak keeps the check meaningful for tiny coefficients: the order 8 low-pass
  // numerator peaks at 3.9e-5, so 1e-12 allows an error of about 3.9e-17. An all-zero reference
  // would demand exact zeros.
  const double scale = maxAbs(want);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * scale) << what << " index " << i;
}

// num and den are ordered from the current sample back to the oldest, with den[0] = 1 in each row
// of the table. poles is the order asked for; a band kind doubles it, so the row with 4 poles and
// edges 0.5 and 45 Hz has 9 coefficients.
struct DesignCase {
  const char* family;
  int poles;
  // Holds one cut-off or the two edges of a band, in Hz. The number of entries selects the
  // overload in the test below.
  std::vector<double> freqs;
  const char* band;
  double fs;
  std::vector<double> num, den;
};

// Golden pairs: scipy 1.10.1, scipy.signal.iirfilter(poles, 2*f/fs, btype=band, ftype=family)
// (Bessel with its default phase normalisation).
const DesignCase kDesigns[] = {
    {"butter", 1, {10.0}, "lowpass", 256.0,
     {0.10979617017302819, 0.10979617017302819},
     {1.0, -0.7804076596539437}},
    {"butter", 2, {10.0}, "lowpass", 256.0,
     {0.01278734257147993, 0.02557468514295986, 0.01278734257147993},
     {1.0, -1.655607692929271, 0.7067570632151907}},
    {"butter", 4, {40.0}, "lowpass", 256.0,
     {0.021185682953525756, 0.08474273181410302, 0.12711409772115453, 0.08474273181410302, 0.021185682953525756},
     {1.0, -1.4713390748274708, 1.178045412622055, -0.43554871039645354, 0.06781329985828155}},
    {"butter", 8, {30.0}, "lowpass", 512.0,
     {5.581523621493952e-07, 4.465218897195162e-06, 1.5628266140183066e-05, 3.125653228036613e-05, 3.907066535045766e-05, 3.125653228036613e-05, 1.5628266140183066e-05, 4.465218897195162e-06, 5.581523621493952e-07},
     {1.0, -6.114001590503884, 16.5320996406365, -25.79120619004373, 25.366637683241926, -16.09403072138642, 6.428288650429231, -1.4770531857530904, 0.14940860038418155}},
    {"butter", 2, {0.5}, "highpass", 256.0,
     {0.9913600344509876, -1.9827200689019753, 0.9913600344509876},
     {1.0, -1.9826454185041165, 0.9827947192998336}},
    {"butter", 4, {1.0}, "highpass", 250.0,
     {0.9676948088896717, -3.870779235558687, 5.806168853338031, -3.870779235558687, 0.9676948088896717},
     {1.0, -3.9343258207987377, 5.805125421055141, -3.807232457228852, 0.936433243152019}},
    {"butter", 2, {1.0, 40.0}, "bandpass", 256.0,
     {0.13439785047863553, 0.0, -0.26879570095727107, 0.0, 0.13439785047863553},
     {1.0, -2.6941600126834797, 2.675089505055861, -1.247921154139763, 0.2673309362371268}},
    {"butter", 4, {0.5, 45.0}, "bandpass", 256.0,
     {0.02983797227390116, 0.0, -0.11935188909560464, 0.0, 0.17902783364340696, 0.0, -0.11935188909560464, 0.0, 0.02983797227390116},
     {1.0, -5.154474344741645, 11.55616947741689, -14.977285835682803, 12.5021095489573, -6.935659573049525, 2.4688606759985445, -0.5084456805549487, 0.048725742926509684}},
    {"butter", 2, {59.0, 61.0}, "bandstop", 256.0,
     {0.9658852897440704, -0.37880734563865864, 1.968911378357701, -0.37880734563865864, 0.9658852897440702},
     {1.0, -0.3853828718728749, 1.9677472260892288, -0.3722318194044427, 0.9329347317566127}},
    {"butter", 4, {48.0, 52.0}, "bandstop", 500.0,
     {0.9364275523716079, -6.062601065344047, 18.464600468705218, -34.06992875221727, 41.48283012615303, -34.06992875221727, 18.46460046870523, -6.062601065344054, 0.9364275523716087},
     {1.0, -6.367888014517495, 19.076273107088927, -34.62270354249963, 41.46820626518732, -33.50407382460408, 17.863510235189565, -5.770394253501383, 0.8768965608408197}},
    {"bessel", 1, {20.0}, "lowpass", 256.0,
     {0.20031153315903813, 0.20031153315903813},
     {1.0, -0.5993769336819239}},
    {"bessel", 3, {20.0}, "lowpass", 256.0,
     {0.00883017580870219, 0.026490527426106567, 0.026490527426106567, 0.00883017580870219},
     {1.0, -1.9144847297958565, 1.2826875751377247, -0.2975614388722508}},
    {"bessel", 5, {35.0}, "lowpass", 256.0,
     {0.004014077903056798, 0.02007038951528399, 0.04014077903056798, 0.04014077903056798, 0.02007038951528399, 0.004014077903056798},
     {1.0, -2.06593540292359, 1.9656538069363212, -1.02226138185516, 0.2843728153823336, -0.033379344642087624}},
    {"bessel", 10, {60.0}, "lowpass", 256.0,
     {0.0012299546219950042, 0.012299546219950042, 0.05534795798977519, 0.14759455463940052, 0.2582904706189509, 0.3099485647427411, 0.2582904706189509, 0.14759455463940052, 0.05534795798977519, 0.012299546219950042, 0.0012299546219950042},
     {1.0, -0.5026604465070065, 0.9620954500169445, -0.43608512777885794, 0.311906927479767, -0.1067295860989875, 0.037832812309368184, -0.008150292030891492, 0.0013951766702854267, -0.00013818213059407203, 6.8009928588061195e-06}},
    {"bessel", 2, {0.5}, "highpass", 256.0,
     {0.9894470382407491, -1.9788940764814982, 0.9894470382407491},
     {1.0, -1.978819570134159, 0.9789685828288368}},
    {"bessel", 4, {2.0}, "highpass", 256.0,
     {0.9248338282110068, -3.699335312844027, 5.5490029692660405, -3.699335312844027, 0.9248338282110068},
     {1.0, -3.844599528203738, 5.544109836703317, -3.554068410518279, 0.8545634759507641}},
    {"bessel", 3, {4.0, 30.0}, "bandpass", 256.0,
     {0.01709560608002604, 0.0, -0.05128681824007812, 0.0, 0.05128681824007812, 0.0, -0.01709560608002604},
     {1.0, -4.452702521910565, 8.312538920688871, -8.37263255192416, 4.826669411562362, -1.5172804733441774, 0.20360242883457288}},
    {"bessel", 2, {45.0, 55.0}, "bandstop", 256.0,
     {0.8137753204047146, -1.1049201069771153, 2.002607616669534, -1.1049201069771153, 0.8137753204047146},
     {1.0, -1.2229410938364929, 1.977848794702429, -0.9868991201177373, 0.6523094627765335}},
    {"bessel", 16, {60.0}, "lowpass", 256.0,
     {2.364669965508805e-05, 0.0003783471944814088, 0.002837603958610566, 0.013242151806849308, 0.04303699337226025, 0.10328878409342461, 0.18936277083794512, 0.27051824405420727, 0.3043330245609832, 0.27051824405420727, 0.18936277083794512, 0.10328878409342461, 0.04303699337226025, 0.013242151806849308, 0.002837603958610566, 0.0003783471944814088, 2.364669965508805e-05},
     {1.0, -0.7903320577242754, 1.74641814311655, -1.233103992905569, 1.2368862396773377, -0.7147974024539265, 0.4396504661214059, -0.19567173242951488, 0.08102831948781389, -0.026397524146811985, 0.007429081456515319, -0.0016632751616747284, 0.0003014266807647694, -4.146493414250856e-05, 4.137727730307441e-06, -2.640682434414246e-07, 8.151884877464616e-09}},
    {"bessel", 24, {60.0}, "lowpass", 256.0,
     {1.2194887590548574e-07, 2.9267730217316577e-06, 3.3657889749914065e-05, 0.00024682452483270316, 0.0012958287553716914, 0.0051833150214867655, 0.016413830901374757, 0.04220699374639224, 0.08968986171108351, 0.1594486430419262, 0.23917296456288933, 0.3044019548982228, 0.32976878447307467, 0.3044019548982228, 0.23917296456288933, 0.1594486430419262, 0.08968986171108351, 0.04220699374639224, 0.016413830901374757, 0.0051833150214867655, 0.0012958287553716914, 0.00024682452483270316, 3.3657889749914065e-05, 2.9267730217316577e-06, 1.2194887590548574e-07},
     {1.0, -1.1720428704926877, 2.921485070869635, -2.939676209935971, 3.7314088873248865, -3.104486559908561, 2.6680310039608006, -1.8043149192174266, 1.1599013947230605, -0.6324430705438886, 0.31610582724709624, -0.13796161902125686, 0.054170654272937435, -0.018706866725299958, 0.005729351790949239, -0.0015345768017002834, 0.00035839063838559497, -7.197610922407212e-05, 1.2279711305607145e-05, -1.7436284444309803e-06, 2.0073744282605779e-07, -1.799921737750075e-08, 1.1799700157959797e-09, -5.030891821656491e-11, 1.047255500114273e-12}},
};

// Covers four band kinds and two families through one loop. The lengths are checked first on their
// own, because a wrong length points to a missing doubling of the order rather than to inaccurate
// arithmetic.
TEST(FilteringDesign, MatchesReferenceForEveryBandKindAndFamily) {
  for (const auto& c : kDesigns) {
    Filtering f(c.fs);
    const std::string what = std::string(c.family) + " " + c.band + " order " + std::to_string(c.poles);
    // A single frequency goes through the overload that takes a plain number, two frequencies
    // through the one that takes a list, so both entry points are used.
    const CoefPair got = c.freqs.size() == 1 ? f.designFilter(c.poles, c.freqs[0], c.band, c.family)
                                             : f.designFilter(c.poles, c.freqs, c.band, c.family);
    // The prefix "band" matches bandpass and bandstop but not lowpass or highpass. Both band kinds
    // turn each prototype pole into two, hence 2 * poles + 1 coefficients: 5 for order 2 against 3
    // for a low-pass.
    const bool twoEdges = std::string(c.band).rfind("band", 0) == 0;
    const std::size_t len = static_cast<std::size_t>(twoEdges ? 2 * c.poles + 1 : c.poles + 1);
    EXPECT_EQ(got.num.size(), len) << what;
    EXPECT_EQ(got.length(), got.num.size());
    // High orders expand to ill-conditioned polynomials.
    const double tol = c.poles >= 16 ? 1e-11 : 1e-12;
    // The two halves are scaled apart, since they differ widely in size: for the Bessel filter of
    // order 24 the numerator peaks near 0.33 and the denominator near 3.7.
    expectClose(got.num, c.num, tol, what + " numerator");
    expectClose(got.den, c.den, tol, what + " denominator");
  }
}

// The comparisons are exact, not within a tolerance: different spellings have to lead to the same
// computation, and only the ratio of cut-off to sampling rate may enter the design.
TEST(FilteringDesign, FamilyAndKindSpellings) {
  Filtering f(256.0);
  const CoefPair a = f.designFilter(2, 10.0, "lowpass", "butter");
  // Differs from the line above in letter case and in the long family name only.
  const CoefPair b = f.designFilter(2, 10.0, "LowPass", "Butterworth");
  EXPECT_EQ(a.num, b.num);
  EXPECT_EQ(a.den, b.den);
  // 10 Hz at 256 Hz is 0.078125 of the Nyquist rate: the same design at 512 Hz and 20 Hz.
  const CoefPair c = Filtering(512.0).designFilter(2, 20.0, "lowpass", "butter");
  // Doubling both the rate and the cut-off leaves the ratio unchanged to the last bit, because a
  // factor of two only shifts the exponent. That is why equality can be asked for here.
  EXPECT_EQ(a.num, c.num);
  EXPECT_EQ(a.den, c.den);
}

// Each refused request has to name its reason, so the text is checked and not just the exception
// type. Otherwise a row could pass because an unrelated check rejected it first.
TEST(FilteringDesign, RefusesWhatItCannotDesign) {
  // Holds one request that breaks a single rule, with the fragment that identifies this rule in
  // the message.
  struct Bad {
    int poles;
    std::vector<double> freqs;
    const char* band;
    const char* family;
    const char* message;  // a part of the message
  };
  // The rows go through unsupported and unknown families, an unknown band kind, a wrong number of
  // frequencies, frequencies outside the open range, swapped edges and orders just outside 1 to
  // 24. At 256 Hz the Nyquist frequency is 128, and 128 itself is refused, as is 0. NAN fails as
  // well, which calls for a comparison that is false for it.
  const Bad bad[] = {
      {2, {10}, "lowpass", "cheby1", "needs a pass-band ripple"},
      {2, {10}, "lowpass", "chebyshev2", "needs a stop-band attenuation"},
      {2, {10}, "lowpass", "ellip", "needs a pass-band ripple and a stop-band attenuation"},
      {2, {10}, "lowpass", "gaussian", "is not an IIR filter family"},
      {2, {10}, "allpass", "butter", "is not a band kind"},
      {2, {10}, "bandpass", "butter", "needs two frequencies"},
      {2, {10}, "bandstop", "bessel", "needs two frequencies"},
      {2, {10, 20}, "highpass", "butter", "needs one cut-off frequency"},
      {2, {0}, "lowpass", "butter", "is not between 0 and the Nyquist"},
      {2, {-1}, "highpass", "butter", "is not between 0 and the Nyquist"},
      {2, {128}, "lowpass", "butter", "is not between 0 and the Nyquist"},
      {2, {1, 200}, "bandpass", "butter", "is not between 0 and the Nyquist"},
      {2, {NAN}, "lowpass", "butter", "is not between 0 and the Nyquist"},
      {2, {40, 10}, "bandpass", "butter", "lower edge"},
      {0, {10}, "lowpass", "butter", "order must be between 1 and 24"},
      {25, {10}, "lowpass", "bessel", "order must be between 1 and 24"},
  };
  Filtering f(256.0);
  for (const auto& b : bad) {
    try {
      f.designFilter(b.poles, b.freqs, b.band, b.family);
      // Reached only if no exception came; without it a request that was accepted would go
      // unnoticed.
      ADD_FAILURE() << "designed " << b.family << " " << b.band;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
  // A rate of zero is refused when the object is built, before a cut-off is divided by it.
  EXPECT_THROW(Filtering(0.0), std::invalid_argument);
}

// Designs that name the same file multiply their responses into one running product held by the
// object. The test reads both the object and the file, which contains the response rows followed
// by the coefficients.
TEST(FilteringResponse, FileHoldsTheCascadeOfDesignsThatNamedIt) {
  filtertest::TempDir dir;
  const std::string file = dir.path("resp.csv");
  Filtering f(256.0);
  EXPECT_TRUE(f.response().empty());
  const CoefPair lp = f.designFilter(2, 10.0, "lowpass", "butter", file);
  // auto makes a copy here. The next design changes the stored response, and the check of the
  // square needs the values from before.
  const auto first = f.response();
  ASSERT_EQ(first.size(), 1000u);
  // A low-pass passes a constant unchanged, so the response at index 0 has magnitude 1.
  EXPECT_NEAR(std::abs(first[0]), 1.0, 1e-12);
  // Running the same design again turns the product into the square of the first response.
  f.designFilter(2, 10.0, "lowpass", "butter", file);
  ASSERT_EQ(f.response().size(), 1000u);
  // Complex values are compared, so the phase has to double while the magnitude is squared. The
  // step of 97 picks indices 0, 97, up to 970.
  for (std::size_t k = 0; k < 1000; k += 97) EXPECT_NEAR(std::abs(f.response()[k] - first[k] * first[k]), 0.0, 1e-12);
  // Index k stands for k * pi / 1000 radians per sample; k = 500 is half the Nyquist frequency, 64
  // Hz.
  EXPECT_NEAR(f.responseFreqs()[500], 500 * M_PI / 1000 * 256 / (2 * 3.14159265358979), 1e-12);

  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "freq,mag,phase");
  int rows = 0;
  std::string firstRow;
  // The response part ends at the first empty line, which this loop consumes. The reads after it
  // depend on exactly that position.
  while (std::getline(in, line) && !line.empty()) {
    if (rows == 0) firstRow = line;
    ++rows;
  }
  // The object holds 1000 points but the file one fewer, as the point at 0 Hz is left out.
  EXPECT_EQ(rows, 999);
  EXPECT_EQ(firstRow.substr(0, firstRow.find(',')), "0.128");  // k = 1: 256 / 2000 Hz
  // This is the second empty line of the separator; the loop above took the first.
  std::getline(in, line);
  EXPECT_EQ(line, "");
  std::getline(in, line);
  // rfind with start 0 tests for a prefix. Just the leading digits are fixed, so rounding in the
  // last printed places does not fail the test.
  EXPECT_EQ(line.rfind("num = ,0.01278734257147993", 0), 0u) << line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("den = ,1.00000000000000000,-1.65560769292927", 0), 0u) << line;
  (void)lp;
}

// num holds the smoothing weights from the first to the last sample of the window, so its length
// equals kernel.
struct SgolayCase {
  int order, kernel;
  std::vector<double> num;
};

// Exact least-squares weights (rational arithmetic, Python fractions), rounded to double.
const SgolayCase kSgolay[] = {
{2, 5, {-0.08571428571428572, 0.34285714285714286, 0.4857142857142857, 0.34285714285714286, -0.08571428571428572}},
{4, 11, {0.04195804195804196, -0.1048951048951049, -0.023310023310023312, 0.13986013986013987, 0.27972027972027974, 0.3333333333333333, 0.27972027972027974, 0.13986013986013987, -0.023310023310023312, -0.1048951048951049, 0.04195804195804196}},
{3, 25, {-0.04888888888888889, -0.02666666666666667, -0.006376811594202898, 0.011980676328502415, 0.028405797101449276, 0.042898550724637684, 0.05545893719806763, 0.06608695652173913, 0.07478260869565218, 0.08154589371980676, 0.08637681159420289, 0.08927536231884058, 0.09024154589371981, 0.08927536231884058, 0.08637681159420289, 0.08154589371980676, 0.07478260869565218, 0.06608695652173913, 0.05545893719806763, 0.042898550724637684, 0.028405797101449276, 0.011980676328502415, -0.006376811594202898, -0.02666666666666667, -0.04888888888888889}},
{2, 33, {-0.03896103896103896, -0.025974025974025976, -0.013824884792626729, -0.0025136154168412233, 0.007959782153330541, 0.017595307917888565, 0.026392961876832845, 0.03435274403016338, 0.041474654377880185, 0.04775869291998324, 0.05320485965647256, 0.057813154587348134, 0.06158357771260997, 0.06451612903225806, 0.06661080854629242, 0.06786761625471303, 0.0682865521575199, 0.06786761625471303, 0.06661080854629242, 0.06451612903225806, 0.06158357771260997, 0.057813154587348134, 0.05320485965647256, 0.04775869291998324, 0.041474654377880185, 0.03435274403016338, 0.026392961876832845, 0.017595307917888565, 0.007959782153330541, -0.0025136154168412233, -0.013824884792626729, -0.025974025974025976, -0.03896103896103896}},
{0, 7, {0.14285714285714285, 0.14285714285714285, 0.14285714285714285, 0.14285714285714285, 0.14285714285714285, 0.14285714285714285, 0.14285714285714285}},
{3, 5, {-0.08571428571428572, 0.34285714285714286, 0.4857142857142857, 0.34285714285714286, -0.08571428571428572}},
{6, 9, {-0.005439005439005439, 0.04351204351204351, -0.1522921522921523, 0.3045843045843046, 0.6192696192696193, 0.3045843045843046, -0.1522921522921523, 0.04351204351204351, -0.005439005439005439}},
{5, 41, {0.03233125354509359, 0.008508224617129892, -0.008290065011562459, -0.018979885684366683, -0.024427979617996635, -0.025451560902496808, -0.02281831550124233, -0.01724640125093897, -0.00940444786162313, 8.844308333814856e-05, 0.010662698127247192, 0.021798271940075685, 0.033024647318464675, 0.04392083518572458, 0.05411537459183517, 0.0632863327134456, 0.07116130485387434, 0.07751741444310928, 0.08218131303780765, 0.08502918032129603, 0.08598672410357039, 0.08502918032129603, 0.08218131303780765, 0.07751741444310928, 0.07116130485387434, 0.0632863327134456, 0.05411537459183517, 0.04392083518572458, 0.033024647318464675, 0.021798271940075685, 0.010662698127247192, 8.844308333814856e-05, -0.00940444786162313, -0.01724640125093897, -0.02281831550124233, -0.025451560902496808, -0.024427979617996635, -0.018979885684366683, -0.008290065011562459, 0.008508224617129892, 0.03233125354509359}},
};

// Smoothing weights form a filter without feedback. Besides the weights, the test fixes the shape
// of the denominator, which is padded so that numerator and denominator have equal lengths.
TEST(FilteringSgolay, MatchesExactWeights) {
  Filtering f(256.0);
  for (const auto& c : kSgolay) {
    // Orders 2 and 3 with kernel 5 have the same weights in the table: on a symmetric window the
    // odd power adds nothing to the value at the centre.
    const CoefPair got = f.designSgolayfilt(c.order, c.kernel);
    expectClose(got.num, c.num, 1e-12, "order " + std::to_string(c.order) + " kernel " + std::to_string(c.kernel));
    ASSERT_EQ(got.den.size(), static_cast<std::size_t>(c.kernel));
    // A one followed by zeros leaves the output free of earlier outputs; a single other value
    // would turn the smoother into a recursive filter.
    EXPECT_EQ(got.den[0], 1.0);
    for (std::size_t i = 1; i < got.den.size(); ++i) EXPECT_EQ(got.den[i], 0.0);
  }
  const CoefPair five = f.designSgolayfilt(2, 5);
  // The weights for order 2 and five samples are these integers over 35. They sum to 35, so a
  // constant signal passes unchanged.
  const double want[] = {-3, 12, 17, 12, -3};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(five.num[i] * 35, want[i], 1e-12);
  // Arguments are truncated and their signs dropped.
  EXPECT_EQ(f.designSgolayfilt(-2.9, -5.5).num, five.num);
  // Only the default window length is fixed here: 11 samples.
  const CoefPair defaults = f.designSgolayfilt();
  EXPECT_EQ(defaults.num.size(), 11u);
}

// A refusal carries a kind as well as a text. Type stands for a window that does not suit the
// request, Value for a number that cannot be used as an integer or is too large.
TEST(FilteringSgolay, ThreeMessages) {
  struct Bad {
    // Doubles, because the interface accepts fractions and the table needs NAN and INFINITY.
    double order, kernel;
    SgolayError::Kind kind;
    const char* message;
  };
  // The value shown in a message is the truncated one, so 0.5 is reported as 0. The window has to
  // reach order + 2: order 4 needs 6, so 5 is refused, and order 0 needs 2, so 1 is refused
  // although it is odd. 1e7 + 1 is odd as well, which leaves its size as the reason.
  const Bad bad[] = {
      {2, 10, SgolayError::Kind::Type, "kernel size must be a positive odd number, was: 10"},
      {0, 0.5, SgolayError::Kind::Type, "kernel size must be a positive odd number, was: 0"},
      {4, 5, SgolayError::Kind::Type, "kernel is to small for the polynomals\nshould be > order + 2"},
      {0, 1, SgolayError::Kind::Type, "kernel is to small for the polynomals\nshould be > order + 2"},
      {NAN, 5, SgolayError::Kind::Value, "kernel and order have to be of type int (floats will be converted)."},
      {2, INFINITY, SgolayError::Kind::Value, "kernel and order have to be of type int (floats will be converted)."},
      {2, 1e7 + 1, SgolayError::Kind::Value, "kernel and order are too large (kernel at most 100001, order at most 50)"},
  };
  Filtering f(256.0);
  for (const auto& b : bad) {
    try {
      f.designSgolayfilt(b.order, b.kernel);
      ADD_FAILURE() << "designed order " << b.order << " kernel " << b.kernel;
    } catch (const SgolayError& e) {
      EXPECT_EQ(e.kind(), b.kind) << e.what();
      // The entire text is compared here, line break and spelling included, so a change of wording
      // has to be made in both places.
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  EXPECT_NO_THROW(f.designSgolayfilt(3, 5));  // kernel = order + 2 passes
}

// The window is symmetric, meaning that its last value equals its first. A periodic window of the
// same length would end one step earlier and fail the mirror check.
TEST(FilteringHamming, SymmetricWindow) {
  EXPECT_EQ(Filtering::hamming(0).size(), 0);
  ASSERT_EQ(Filtering::hamming(1).size(), 1);
  // One sample is a case of its own: the cosine's argument divides by n - 1, which is zero here.
  EXPECT_EQ(Filtering::hamming(1)(0), 1.0);
  const Eigen::VectorXd w5 = Filtering::hamming(5);
  const double want[] = {0.08, 0.54, 1.0, 0.54, 0.08};  // 0.54 - 0.46 cos(2 pi n / 4), by hand
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w5(i), want[i], 1e-15);
  const Eigen::VectorXd w = Filtering::hamming(256);
  // Index i mirrors to 255 - i, so half of the window covers each pair once.
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(w(i), w(255 - i), 1e-15);
}

// Exactly representable samples, so that the reference saw the very same input.
Eigen::VectorXd testSignal(int n) {
  Eigen::VectorXd x(n);
  // The fraction is a multiple of 1/16 from -14/16 to 14/16, and each seventh sample is raised by
  // 1. For i = 0 this gives (11 - 14) / 16 + 1 = 0.8125.
  for (int i = 0; i < n; ++i) x(i) = ((i * 37 + 11) % 29 - 14) / 16.0 + (i % 7 == 0 ? 1.0 : 0.0);
  return x;
}

// Combines one filter, its expected output for testSignal(64) and the tolerance, which is again
// relative to the largest output.
struct FiltCase {
  const char* what;
  CoefPair coefs;
  double tol;
  std::vector<double> y;
};

// Takes its pairs from the reference table rather than from designFilter, so a failure in the loop
// points to the pass itself. The comparison with our own design comes last.
TEST(FilteringFilt, MatchesReferenceOutputs) {
  // Reference outputs: scipy 1.10.1 scipy.signal.lfilter(b, a, x) on testSignal(64).
  // The pairs are the reference designs of the table above, so only the pass is tested;
  // the 8-pole band-pass has poles close to z = 1 and amplifies rounding differences.
  auto golden = [](const char* family, int poles, const char* band, double f0) {
    // Comparing f0 exactly works because both numbers are written as the same literal. For a band
    // filter f0 is the lower edge alone.
    for (const auto& d : kDesigns)
      if (std::string(d.family) == family && d.poles == poles && std::string(d.band) == band && d.freqs[0] == f0)
        return CoefPair{d.num, d.den};
    // A row removed from the table or changed there stops the test here instead of filtering with
    // an empty pair.
    throw std::logic_error("no such reference design");
  };
  // Order 4 doubles to 8 poles in a band-pass, hence the name.
  const CoefPair bp8 = golden("butter", 4, "bandpass", 0.5);
  const CoefPair bes3 = golden("bessel", 3, "lowpass", 20.0);
  // The two middle cases have a leading denominator value other than 1 and lists of different
  // lengths, so they test the scaling and the padding. The first input is 0.8125: the case with a0
  // = 2 starts with 0.8125 / 2 = 0.40625, and the one with a0 = 4 with 0.5 * 0.8125 / 4 =
  // 0.1015625.
  const FiltCase cases[] = {
      {"8-pole band-pass", bp8, 1e-12, {0.024243352472544694, 0.13428610468585464, 0.3392839341674141, 0.5078805181542487, 0.4536694869565956, 0.1706520275934525, -0.10240060189526587, -0.18676843268766147, -0.11348031241203359, 0.06175142547061914, 0.25562463454152745, 0.27646318755779054, 0.053030609229689316, -0.15433285960063312, -0.031519912607990974, 0.34429394285102843, 0.5846749226859129, 0.46683580432760324, 0.08983306193100701, -0.3034413579908311, -0.4383000057968682, -0.17938303080577606, 0.2570497473909318, 0.4750215115114233, 0.31574413972655535, -0.07447453098049599, -0.4524996115684739, -0.5669497577762389, -0.29834849886700937, 0.13789153855541766, 0.3542681737717788, 0.2513877031731202, 0.091454409130109, 0.036069478217969075, -0.011229203240864493, -0.06318197825325164, -0.031992416887326874, 0.013820801185328404, -0.013699323826488335, -0.03547793390618297, -0.03051506839382777, -0.10166253243899291, -0.1420453124213835, 0.10036602728001771, 0.47837538016651804, 0.5341041328370306, 0.1980572700898419, -0.20563819008341525, -0.45277151057287135, -0.41952381781125886, -0.037287872518451726, 0.40320121320723423, 0.43583293025361763, 0.05686123798420897, -0.36080876845517673, -0.5925608758700818, -0.5385318371467567, -0.14651814952489522, 0.2935632860009252, 0.32431584939879915, 0.0015642268117532498, -0.18588976333111495, -0.09505113128441856, 0.026040552208946507}},
      {"uneven lengths, a0 = 2", {{1.0, 2.0, 3.0}, {2.0, 0.5}}, 1e-13, {0.40625, 0.8671875, 1.720703125, 0.60107421875, 0.5684814453125, -0.642120361328125, 0.25428009033203125, 0.2176799774169922, -0.49191999435424805, 1.685479998588562, 0.2348800003528595, 0.2850299999117851, -0.9462574999779463, 0.8615643749944866, 1.5033589062513784, 1.5304102734371554, 0.8048974316407111, 0.08002564208982221, -0.05125641052245555, -1.2371858973693861, 0.5592964743423465, 1.2039258814144134, 1.2302685296463967, 0.5049328675884008, -0.2199832168971002, -0.3512541957757249, -1.5371864510560687, 0.25929661276401716, 0.9039258468089957, 0.9302685382977511, 0.20493286542556222, 0.38626678364360945, 0.9346833040890976, 0.4850791739777256, -0.6212697934944313, 0.7490674483736078, 0.5939831379065981, -0.08599578447664952, 0.08399894611916237, 0.6352502634702094, 0.18493743413244765, -0.921234358533112, 1.355308589633278, 1.8799228525916805, 1.9362692868520799, -0.79656732171302, 0.48039183042825506, -0.15134795760706377, -1.2121630105982342, 1.0530407526495584, 1.5804898118376105, 1.6361275470405974, -1.0965318867601495, 0.18038297169003736, -0.45134574292250934, -1.5121635642693727, 0.7530408910673432, 1.2804897772331643, 1.336127555691709, -1.3965318889229272, 0.7866329722307318, 0.8345917569423171, 0.5101020607644207, -0.12752551519110522}},
      {"FIR with a0 = 4", {{0.5, 0.25, -0.125, 0.0625}, {4.0}}, 1e-13, {0.1015625, 0.08984375, 0.095703125, -0.0087890625, -0.0517578125, 0.0908203125, -0.078125, 0.01953125, 0.099609375, 0.0634765625, -0.0302734375, -0.0732421875, 0.0693359375, 0.126953125, 0.111328125, 0.021484375, 0.0703125, -0.0517578125, -0.0947265625, 0.0478515625, 0.10546875, 0.08984375, 0.0, 0.048828125, -0.0732421875, -0.1162109375, 0.0263671875, 0.083984375, 0.068359375, -0.021484375, 0.02734375, 0.1318359375, -0.0244140625, -0.0517578125, 0.0908203125, 0.046875, -0.04296875, 0.005859375, 0.1103515625, -0.0458984375, -0.0732421875, 0.0693359375, 0.251953125, 0.048828125, -0.072265625, 0.1171875, -0.0673828125, -0.0947265625, 0.0478515625, 0.23046875, 0.02734375, -0.09375, 0.095703125, -0.0888671875, -0.1162109375, 0.0263671875, 0.208984375, 0.005859375, -0.115234375, 0.07421875, 0.1162109375, -0.0244140625, -0.0517578125, 0.2158203125}},
      {"3-pole Bessel", bes3, 1e-13, {0.007174517844570529, 0.03801848833100918, 0.10055951166174494, 0.17844994005206935, 0.23500380494463613, 0.24928265013979672, 0.23056684527580196, 0.18938547283360926, 0.1437667021128448, 0.12300000469115614, 0.1311587795111221, 0.13831787348826893, 0.12268594440634147, 0.10531972034440978, 0.12239968646755034, 0.17768997520945873, 0.24377323203726475, 0.29010175534060406, 0.2889615376411695, 0.23432403831332427, 0.16428551488845425, 0.12808757338948096, 0.13733367189374585, 0.16793169456484297, 0.18953113881489664, 0.1728629703408747, 0.10965809148191921, 0.03577653995120516, -0.0014100682717621306, 0.0083233255081883, 0.03997888109350485, 0.07868841292385892, 0.1255751491083574, 0.16241294898861108, 0.17162240666051773, 0.1680955609613215, 0.16545909442600396, 0.15498246241238386, 0.13891307795293442, 0.1312880554983065, 0.1214912468093006, 0.09504092084961026, 0.08284569322025523, 0.12748682932339175, 0.20803029489352026, 0.27098634036966496, 0.295967246348043, 0.274313123849853, 0.20685385302836928, 0.1410591227539108, 0.13215821420385399, 0.1667449883201237, 0.19444622007012233, 0.19494835279313258, 0.15797596498891, 0.08209825436181387, 0.012551159219821332, 0.0027065085054620523, 0.03779461139066197, 0.06654959667251213, 0.08414994863519316, 0.11071876732583488, 0.13487160928740968, 0.14840634692181037}},
  };
  const Eigen::VectorXd x = testSignal(64);
  for (const auto& c : cases) {
    const Eigen::VectorXd y = Filtering::filt(x, c.coefs);
    expectClose(std::vector<double>(y.data(), y.data() + y.size()), c.y, c.tol, c.what);
  }
  // End to end with our own 8-pole design: its last-digit differences grow the same way.
  const CoefPair own = Filtering(256.0).designFilter(4, std::vector<double>{0.5, 45.0}, "bandpass", "butter");
  const Eigen::VectorXd y = Filtering::filt(x, own);
  // 1e-8 instead of 1e-12: the coefficients may be off in their last digits, and the feedback near
  // z = 1 enlarges that difference from sample to sample.
  expectClose(std::vector<double>(y.data(), y.data() + y.size()), cases[0].y, 1e-8, "designed 8-pole band-pass");
}

// One filtered vector y serves as the reference for all layouts. The rows are chosen so that each
// expected result follows from y or from one more vector pass.
TEST(FilteringFilt, RowsAndColumnsAreFilteredIndependentlyFromZeroState) {
  const CoefPair c = Filtering(256.0).designFilter(2, 10.0, "highpass", "butter");
  const Eigen::VectorXd x = testSignal(50);
  const Eigen::VectorXd y = Filtering::filt(x, c);
  Eigen::MatrixXd m(3, 50);
  m.row(0) = x.transpose();
  // Twice the signal has to give twice the output. State carried over from the row above would
  // spoil this relation.
  m.row(1) = 2.0 * x.transpose();
  m.row(2) = x.reverse().transpose();
  // Kept for comparison, because the same code can also work in place and filt must not write
  // through to its argument.
  const Eigen::MatrixXd before = m;
  const Eigen::MatrixXd rows = Filtering::filt(m, c);  // default: along the last axis
  EXPECT_EQ(m, before);                                // input left unchanged
  EXPECT_TRUE(rows.row(0).transpose().isApprox(y, 1e-14));
  EXPECT_TRUE(rows.row(1).transpose().isApprox(2.0 * y, 1e-14));
  // eval() turns the reversed view into a vector of its own before it is filtered.
  EXPECT_TRUE(rows.row(2).transpose().isApprox(Filtering::filt(x.reverse().eval(), c), 1e-14));
  // Axis 0 runs down the columns, so the transposed input has to produce the transposed output.
  const Eigen::MatrixXd cols = Filtering::filt(Eigen::MatrixXd(m.transpose()), c, 0);
  EXPECT_TRUE(cols.transpose().isApprox(rows, 1e-14));
  // Row-major storage and in-place filtering of a block give the same.
  RowMatrix rm = m;
  // The block is a view, so the result lands in rows 1 and 2 of rm itself.
  Filtering::filtInPlace(rm.middleRows(1, 2), c);
  // The row outside the block has to keep its values.
  EXPECT_EQ(RowMatrix(rm.row(0)), RowMatrix(m.row(0)));
  EXPECT_TRUE(Eigen::MatrixXd(rm.middleRows(1, 2)).isApprox(rows.middleRows(1, 2), 1e-14));
  // A second call does not see the first call's state.
  EXPECT_EQ(Filtering::filt(x, c), y);
}

// The pass written out literally: transposed direct form II from zero state, the
// coefficients divided by a0, padded to one length.
std::vector<double> literalPass(const std::vector<double>& x, const CoefPair& c) {
  // Both lists are padded to the longer one, so one recursion covers unequal lengths. With n = 1
  // the filter is a plain gain and has no memory.
  const std::size_t n = std::max(c.num.size(), c.den.size());
  std::vector<double> b(n, 0.0), a(n, 0.0), z(n, 0.0), y(x.size());
  // Dividing first means that a[0] becomes 1 and never enters the loop. The order of operations is
  // part of the reference: multiplying before dividing could round differently and change the last
  // bit.
  for (std::size_t i = 0; i < c.num.size(); ++i) b[i] = c.num[i] / c.den[0];
  for (std::size_t i = 0; i < c.den.size(); ++i) a[i] = c.den[i] / c.den[0];
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The output has to be computed before the state is advanced, since it uses the old z[0] and
    // the updates below need y[i].
    y[i] = n == 1 ? b[0] * x[i] : z[0] + b[0] * x[i];
    // Ascending k reads z[k + 1] before the next turn overwrites it. Going downwards would mix new
    // values into the same sample.
    for (std::size_t k = 0; k + 2 < n; ++k) z[k] = z[k + 1] + b[k + 1] * x[i] - a[k + 1] * y[i];
    // The last delay has no successor to add, so it stands outside the loop. A filter with two
    // coefficients has just this one.
    if (n > 1) z[n - 2] = b[n - 1] * x[i] - a[n - 1] * y[i];
  }
  return y;
}

// Stricter than ==: it tells 0.0 from -0.0, and it accepts a NaN as equal to a NaN with the same
// bits, which the input with an infinite sample needs.
bool sameBits(double p, double q) { return std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(q); }

// The optimised passes may change how work is arranged but not a single rounding. Expected values
// therefore come from literalPass, and one tolerance-free comparison covers kernels, strides, lane
// counts, lengths and chain lengths.
TEST(FilteringFilt, ChainsSideBySideAndDirectFIRGiveTheBitsOfTheLiteralPass) {
  // The fixed seed makes a failure repeatable from one run to the next.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Filtering f(256.0);
  // The pairs have 5, 3, 5, 13 and 1 coefficients, so a chain mixes short and long memories. The
  // last one is a plain gain of 0.5 / 2 = 0.25 with no state at all.
  const std::vector<CoefPair> iir = {
      f.designFilter(4, 45.0, "lowpass", "butter"), f.designFilter(2, 0.5, "highpass", "butter"),
      f.designFilter(2, std::vector<double>{49.0, 51.0}, "bandstop", "butter"),
      f.designFilter(6, std::vector<double>{0.5, 45.0}, "bandpass", "bessel"), CoefPair{{0.5}, {2.0}}};
  // Its denominator has 27 entries, a one and then zeros, while fir below has a denominator with
  // one entry. Both forms have to be recognised as free of feedback.
  const CoefPair sg = f.designSgolayfilt(3, 27);
  const CoefPair fir{{0.5, 0.25, -0.125, 0.0625, 0.3, -0.7, 0.1, 0.2, 0.05, -0.3, 0.125}, {1.0}};
  // Inputs: noise, noise with exact zeros and a flat zero stretch, and one with a
  // non-finite sample (the FIR then takes the recursive form).
  auto input = [&](int kind, std::size_t n) {
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    // The zeros alternate in sign: index 0 gets 0.0, index 7 gets -0.0. Skipping a term that is
    // zero could change the sign of a result, and sameBits would show it.
    if (kind >= 1)
      for (std::size_t i = 0; i < n; i += 7) x[i] = (i / 7) % 2 ? -0.0 : 0.0;
    if (kind >= 1)
      for (std::size_t i = n / 3; i < n / 2; ++i) x[i] = 0.0;
    // The infinite sample sits directly after the flat stretch. Later, infinity times a zero
    // coefficient gives NaN, so dropping the zero feedback terms would no longer be equivalent.
    if (kind == 2) x[n / 2] = std::numeric_limits<double>::infinity();
    return x;
  };
  // Everything through each kernel: the wide one (where it runs) and the portable one.
  for (const bool wide : {true, false}) {
    // The call returns whether the wide kernel is active, which can be false although it was asked
    // for.
    const bool on = Filtering::useWideChainKernel(wide);
    if (wide && !on) continue;  // no wide kernel in this build or on this processor
    for (const CoefPair* one : {&sg, &fir}) {
      for (int kind = 0; kind < 3; ++kind) {
        // Three samples are fewer than either filter has weights, 11 equals the length of fir, and
        // 40 and 301 leave room for a full stretch after the start-up.
        for (std::size_t n : {3, 11, 40, 301}) {
          const std::vector<double> x = input(kind, n);
          // One reference serves both the separate vector and the matrix column below.
          const std::vector<double> want = literalPass(x, *one);
          Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(n));
          const Eigen::VectorXd got = Filtering::filt(v, *one);
          // In place along the columns of a row-major matrix: samples two apart.
          RowMatrix two(static_cast<Eigen::Index>(n), 2);
          // The two columns of a row-major matrix are interleaved in memory, so a wrong step would
          // pick up samples of the reversed neighbour.
          two.col(0) = v;
          two.col(1) = v.reverse();
          Filtering::filtInPlace(two, *one, 0);
          for (std::size_t i = 0; i < n; ++i) {
            // ASSERT stops at the first differing sample; in a recursive filter the ones after it
            // would mostly repeat the same error.
            ASSERT_TRUE(sameBits(got[i], want[i])) << "FIR, kind " << kind << ", n " << n << ", i " << i << ", wide " << wide;
            ASSERT_TRUE(sameBits(two(static_cast<Eigen::Index>(i), 0), want[i])) << "FIR apart, n " << n << ", i " << i;
          }
        }
      }
    }
    // Chains of 1..5 IIR pairs (and one with an FIR pair) over 1..22 lanes: in place over
    // the columns of a matrix, and through one prepared chain, kept from call to call,
    // from strided input lanes into other output lanes.
    for (std::size_t len = 1; len <= iir.size() + 1; ++len) {
      std::vector<const CoefPair*> chain;
      // Position 5 lies past the end of iir, so the longest chain has all five recursive pairs
      // followed by the smoother.
      for (std::size_t k = 0; k < len; ++k) chain.push_back(k < iir.size() ? &iir[k] : &sg);
      // Built once per chain and reused for all lane counts and lengths below. Each run has to
      // start from zero state, or the second result would depend on the first. The chain refers to
      // pairs by pointer, and iir and sg outlive it.
      Filtering::Chain prepared(chain);
      // The counts grow from a single lane to 22 and include odd ones, so lanes that do not fill a
      // group of even size are covered.
      for (std::size_t lanes : {1, 3, 4, 10, 11, 13, 22}) {
        // With 3 samples most of these filters never leave their start-up phase. The short run
        // follows the long one on the same prepared chain, which would reveal leftover state.
        for (const std::size_t n : {257, 3}) {
          std::vector<std::vector<double>> xs, want;
          for (std::size_t l = 0; l < lanes; ++l) {
            // Even lanes get plain noise, odd lanes the input with zeros. Kind 2 is left out, so a
            // lane's values stay finite.
            xs.push_back(input(static_cast<int>(l % 2), n));
            std::vector<double> w = xs.back();
            // The output of one filter is the input of the next, and the order is kept: rounding
            // makes the result depend on it even though ideal linear filters could be swapped.
            for (const CoefPair* c : chain) w = literalPass(w, *c);
            want.push_back(w);
          }
          const auto where = [&](std::size_t l, std::size_t i) {
            // Built as text on demand, because it is needed only in the message of a failed check.
            return "chain of " + std::to_string(len) + ", " + std::to_string(lanes) + " lanes, n " +
                   std::to_string(n) + ", lane " + std::to_string(l) + ", i " + std::to_string(i) +
                   (wide ? ", wide" : ", portable");
          };
          // Column-major, one lane per column.
          Eigen::MatrixXd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(lanes));
          // The pointers lead into the storage of m, which therefore must not be resized until the
          // check is done.
          std::vector<double*> ptrs;
          for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t i = 0; i < n; ++i) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(l)) = xs[l][i];
            ptrs.push_back(&m(0, static_cast<Eigen::Index>(l)));
          }
          // Stride 1 fits because a column of a column-major matrix is contiguous. The results
          // replace the inputs in m.
          Filtering::filtChainInPlace(ptrs, 1, static_cast<std::ptrdiff_t>(n), chain);
          for (std::size_t l = 0; l < lanes; ++l)
            for (std::size_t i = 0; i < n; ++i)
              ASSERT_TRUE(sameBits(m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(l)), want[l][i]))
                  << where(l, i);
          // Lanes interleaved three apart in one input array, outputs in their own vectors.
          std::vector<double> strided(3 * n * lanes, 7.0);
          // Lane l starts at l * 3 * n and uses every third element. With n = 3, sample 2 of lane
          // 1 lies at 9 + 6 = 15. The elements between keep the value 7, so reading one of them by
          // mistake changes the output.
          std::vector<const double*> in;
          // Filled with -1 so that a sample that was never written stands out. The outer vector
          // keeps its size, which keeps the pointers in out valid.
          std::vector<std::vector<double>> outs(lanes, std::vector<double>(n, -1.0));
          std::vector<double*> out;
          for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t i = 0; i < n; ++i) strided[l * 3 * n + 3 * i] = xs[l][i];
            in.push_back(strided.data() + l * 3 * n);
            out.push_back(outs[l].data());
          }
          const std::vector<double> before = strided;
          // Input and output have separate strides, 3 and 1; the last argument is the number of
          // samples per lane.
          prepared.run(in, 3, out, 1, static_cast<std::ptrdiff_t>(n));
          // Compares the whole array, gaps included: a run with separate outputs must not use its
          // input as work space.
          EXPECT_EQ(strided, before);
          for (std::size_t l = 0; l < lanes; ++l)
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(sameBits(outs[l][i], want[l][i])) << where(l, i) << ", apart";
        }
      }
    }
  }
  // The loop ended with the portable kernel selected. The switch is static, so without this line
  // later tests in the same process would run with that choice.
  Filtering::useWideChainKernel(true);
}

// The pairs are rejected with an exception before an output exists, instead of producing
// infinities or reading an empty list.
TEST(FilteringFilt, RefusesUnusablePairs) {
  const Eigen::VectorXd x = testSignal(8);
  // Coefficients are divided by the first denominator value, so it may not be zero even if a later
  // one is not.
  EXPECT_THROW(Filtering::filt(x, CoefPair{{1.0}, {0.0, 1.0}}), std::invalid_argument);
  EXPECT_THROW(Filtering::filt(x, CoefPair{{}, {1.0}}), std::invalid_argument);
  // A matrix has axes 0 and 1; the filter itself is valid here, so the axis is the reason.
  EXPECT_THROW(Filtering::filt(Eigen::MatrixXd(2, 3), CoefPair{{1.0}, {1.0}}, 2), std::invalid_argument);
}

// Follows stored coefficients from the section name to a CoefPair. The prefix passed to
// readStoredCoefficients is joined with CoeffsNum and CoeffsDen to form the two keys.
TEST(FilteringStored, PerRateSectionsAndOneValueDenominators) {
  // The rate is cut to a whole number, 250.9 to 250, not rounded. The last argument is text and is
  // kept as given, so "50.0" and "50" name different sections.
  EXPECT_EQ(perRateSection("EEGfilters", 250.9, "60"), "EEGfilters.250/60");
  EXPECT_EQ(perRateSection("EOGremoval", 256.0, "50.0"), "EOGremoval.256/50.0");
  filtertest::TempDir dir;
  // The four prefixes stand for a denominator with one value, a normal recursive pair, a
  // denominator that starts with zero, and a numerator without values.
  dir.write("T_defaults.ini",
            "[EEGfilters.256/60]\n"
            "firCoeffsNum = 0.1, 0.2, 0.3, 0.4\n"
            "firCoeffsDen = 2.5\n"
            "iirCoeffsNum = 1, 2, 1\n"
            "iirCoeffsDen = 4, 0.5, 0.25\n"
            "zeroCoeffsNum = 1, 2\n"
            "zeroCoeffsDen = 0, 1\n"
            "emptyCoeffsNum = None\n"
            "emptyCoeffsDen = 1\n");
  iniParser ip(dir.path("T.ini"), dir.path("nouser/"));
  const CoefPair fir = readStoredCoefficients(ip, "EEGfilters.256/60", "fir");
  EXPECT_EQ(fir.num, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  // A denominator with one value is replaced by a one and zeros up to the length of the numerator.
  // The stored 2.5 is dropped: the numerator above is returned as written, not divided by it.
  EXPECT_EQ(fir.den, (std::vector<double>{1, 0, 0, 0}));
  EXPECT_EQ(fir.length(), 4u);
  const CoefPair iir = readStoredCoefficients(ip, "EEGfilters.256/60", "iir");
  EXPECT_EQ(iir.den, (std::vector<double>{4, 0.5, 0.25}));  // longer lists stay unchanged
  // The exception type separates two situations: invalid_argument for keys that exist but hold an
  // unusable pair, IniError for keys or sections that cannot be found.
  EXPECT_THROW(readStoredCoefficients(ip, "EEGfilters.256/60", "zero"), std::invalid_argument);
  EXPECT_THROW(readStoredCoefficients(ip, "EEGfilters.256/60", "empty"), std::invalid_argument);
  EXPECT_THROW(readStoredCoefficients(ip, "EEGfilters.256/60", "missing"), IniError);
  // The same prefix exists under 256 but not under 250: there is no fallback to the section of
  // another rate.
  EXPECT_THROW(readStoredCoefficients(ip, "EEGfilters.250/60", "fir"), IniError);
}

}  // namespace
}  // namespace nimbrel
