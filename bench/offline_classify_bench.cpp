// Offline classification speed: 100 epoch vector files of 1,200 epochs (the shipped
// layout's vector length) classified with 3 models x 2 model types, against reading the
// same files alone. Prints seconds, epochs per second and the share of the time spent
// reading. The files are 10 distinct ones linked under 100 names, so reads come from the
// page cache once warm (the first pass warms it). NIMBREL_BENCH_SMOKE=1: 2 files of 20
// epochs.
//
//   offline_classify_bench [FOLDER]
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>

#include "benchModels.h"
#include "benchSmoke.h"
#include "models/OfflineClassifier.h"
#include "recordings/OpenZEV.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const bool smoke = bench::smokeRun();
  const fs::path folder = argc > 1 ? fs::path(argv[1])
                                   : fs::temp_directory_path() / (smoke ? "nimbrel_offline_bench_smoke" : "nimbrel_offline_bench");
  const int nFiles = smoke ? 2 : 100, nDistinct = smoke ? 1 : 10;
  const long long nEpochs = smoke ? 20 : 1200;
  try {
    auto dct = bench::benchProgramFolder(folder);
    const auto headNames = dct->getStringList("orderedHEADChNames");
    const EvPropsPtr layout = dct->evProps();
    const long long lenVector = layout->lenVector;
    const std::string models = dct->getString("modelDir");
    std::vector<std::string> chosen;
    for (int m = 0; m < 3; ++m) {
      const std::string name = "offline" + std::to_string(m);
      bench::writeBenchModel(models, name, "HEADonly", layout->node("HEAD").varstart, 300, 30u + m);
      bench::writeBenchModel(models, name, "HEADCHU", lenVector, 310, 40u + m);
      chosen.push_back(name);
    }
    dct->set("modalities", chosen);
    dct->set("modelTypes", std::vector<std::string>{"HEADonly", "HEADCHU"});

    const fs::path data = folder / "zev";
    fs::create_directories(data);
    std::vector<std::string> files;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int d = 0; d < nDistinct; ++d) {
      const std::string distinct = (data / ("zev_c" + std::to_string(d) + ".bin")).string();
      if (!fs::exists(distinct)) {
        OpenZEV w((data / "temp.zev").string(), dct, "w");
        // Columns named as the bench models name them: the classifier checks the names.
        w.writeHeader(headNames, std::nullopt, std::nullopt, bench::benchColumnNames(lenVector));
        std::vector<double> row(static_cast<size_t>(w.columns()));
        for (long long e = 0; e < nEpochs; ++e) {
          for (auto& x : row) x = g(rng);
          for (const char* node : {"HEAD", "CHU"}) {
            const NodeLayout& n = layout->node(node);
            for (long long c = n.varstart; c < n.varend; ++c) row[static_cast<size_t>(c)] = 100.0 + std::abs(g(rng));
            row[static_cast<size_t>(n.flagstart)] = 0.0;
            row[static_cast<size_t>(n.flagstart + 1)] = 0.0;
          }
          w.saveData(4.0 * static_cast<double>(e), row);
        }
        w.close();
        w.moveTo(distinct);
      }
      for (int k = 0; k < nFiles / nDistinct; ++k) {
        const fs::path link = data / ("zev_cb" + std::to_string(d) + "_" + std::to_string(k) + ".bin");
        if (!fs::exists(link)) fs::create_hard_link(distinct, link);
        files.push_back(link.string());
      }
    }
    dct->set("classificationFiles", files);

    auto readAll = [&] {
      long long rows = 0;
      for (const auto& f : files) {
        OpenZEV z(f, dct);
        while (z.remainingRows() > 0) rows += z.readVectors().second.rows();
        z.close();
      }
      return rows;
    };
    readAll();  // warm the page cache
    const auto r0 = Clock::now();
    const long long rows = readAll();
    const double readSeconds = std::chrono::duration<double>(Clock::now() - r0).count();
    // The same files in file order into buffers kept from piece to piece, as the classifier reads.
    const auto q0 = Clock::now();
    {
      OpenZEV::RowMatrix piece;
      std::vector<float> times;
      for (const auto& f : files) {
        OpenZEV z(f, dct);
        while (z.remainingRows() > 0) z.readRows(piece, times);
        z.close();
      }
    }
    const double rowSeconds = std::chrono::duration<double>(Clock::now() - q0).count();

    const auto c0 = Clock::now();
    const auto outcome = OfflineClassifier().classifyFiles(dct);
    const double total = std::chrono::duration<double>(Clock::now() - c0).count();
    long long classified = 0;
    for (const auto& f : outcome) {
      if (f.problem) throw std::runtime_error(*f.problem);
      classified += f.epochs;
    }
    const double eps = static_cast<double>(classified) / total;
    std::cout << "offline classification: " << nFiles << " files x " << nEpochs << " epochs, " << lenVector
              << " values per epoch, 3 models x 2 model types\n"
              << "  total " << total << " s, " << eps << " epochs/s, " << eps * 6.0 << " model-type scores/s\n"
              << "  reading alone " << readSeconds << " s (" << rows << " rows, "
              << static_cast<double>(rows * lenVector * 8) / readSeconds / 1e6 << " MB/s), share of the total "
              << 100.0 * readSeconds / total << " %\n"
              << "  reading in file order (readRows) " << rowSeconds << " s ("
              << static_cast<double>(rows * lenVector * 8) / rowSeconds / 1e6 << " MB/s)\n";
  } catch (const std::exception& e) {
    std::cerr << "offline_classify_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
