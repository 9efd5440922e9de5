/*
 * Writes matrices, vectors and a single number as binary files, and matrices also as
 * comma-separated text, under names the caller supplies. All text output runs through one
 * template, which lends a stream and a line buffer to the caller's lambda and gives the file its
 * final name only once everything has been flushed. The two writers that take a value per row
 * check their sizes first, then make the folder, then write, so a mismatch leaves the disk
 * untouched. Failures reach the caller as exceptions naming the file.
 */
#include "models/modelVectorFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "config/bytes.h"
#include "config/failureText.h"
#include "config/fileUtil.h"
#include "config/numtext.h"
#include "config/sharedFiles.h"
#include "config/textUtil.h"

namespace nimbrel {
namespace {

// Streams a text file to a temporary sibling and renames it into place, so a large
// diagnostic file is never held whole in memory nor left half-written.
template <class Body>
void writeTextFile(const std::string& filename, Body&& body) {
  std::string tmp;
  HeldFile held;
  try {
    held = createHeldSibling(filename, tmp);
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot write " + inQuotes(filename) + ": " + e.code().message());
  }
  {
    // The stream lives only in this inner block, so the file is closed before it is renamed below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      // Kept before the clean-up, whose own system calls may overwrite errno.
      const int err = errno;
      held.removeAndRelease(tmp);
      throw std::runtime_error("cannot write " + inQuotes(filename) + ": " + errnoReason(err));
    }
    std::string line;
    body(out, line);
    // Pushes out what is still buffered, so that a full disk shows in the test below and not
    // unseen in the destructor. Stream errors stick, so this one test covers every write the body
    // made.
    out.flush();
    if (!out) {
      const int err = errno;
      held.removeAndRelease(tmp);
      throw std::runtime_error("cannot write " + inQuotes(filename) + ": " + errnoReason(err));
    }
  }
  try {
    moveIntoPlace(tmp, filename);
  } catch (const FileError& e) {
    held.removeAndRelease(tmp);
    throw std::runtime_error("cannot replace " + inQuotes(filename) + ": " + e.code().message());
  }
}

// Fifteen digits after the point make 16 significant ones: 0.5 becomes 5.000000000000000e-01.
std::string e15(double v) { return formatE(v, 15); }

// Matrix rows as "%1.15e" lines.
void writeMatrixText(const std::string& filename, const Eigen::MatrixXd& a) {
  writeTextFile(filename, [&](std::ofstream& out, std::string& line) {
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      line.clear();
      for (Eigen::Index j = 0; j < a.cols(); ++j) {
        // A comma goes before each cell but the first, so no row ends in one.
        if (j) line += ',';
        line += e15(a(i, j));
      }
      line += '\n';
      out << line;
    }
  });
}

}  // namespace

// Makes the folder part of a file name, one level deep: for "out/run/a.csv" it makes "out/run",
// provided "out" exists. A name without a separator, or with its only one in front, needs no
// folder.
void mkdir(const std::string& filename) {
  const auto cut = filename.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return;
  const std::filesystem::path folder(filename.substr(0, cut));
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  std::filesystem::create_directory(folder, ec);
  // Looks again before reporting, since another process may have made the folder between the test
  // and the creation.
  if (ec && !std::filesystem::is_directory(folder))
    throw std::runtime_error("cannot create folder " + inQuotes(folder.string()) + ": " + ec.message());
}

void writeArray2BinFile(const std::string& filename, const Eigen::MatrixXd& a) { writeBinArray(filename, a); }

// An optional part that is not given gets no file. The row vectors are converted to matrices of
// one row on the way, so they share the matrix format.
void saveVectors(const std::string& prefix, const Eigen::RowVectorXd& cv, const Eigen::RowVectorXd& nv,
                 const Eigen::MatrixXd& means, const Eigen::MatrixXd& Cov, const Eigen::MatrixXd& highCov,
                 const Eigen::MatrixXd& lowCov, const std::optional<Eigen::MatrixXd>& tW,
                 std::optional<double> sigma, const std::optional<Eigen::MatrixXd>& trainingData,
                 const std::optional<Eigen::MatrixXd>& K) {
  writeArray2BinFile(prefix + "CenterVector.bin", cv);
  writeArray2BinFile(prefix + "NormVector.bin", nv);
  writeArray2BinFile(prefix + "Means.bin", means);
  writeArray2BinFile(prefix + "Cov.bin", Cov);
  writeArray2BinFile(prefix + "highCov.bin", highCov);
  writeArray2BinFile(prefix + "lowCov.bin", lowCov);
  if (tW) writeArray2BinFile(prefix + "Weights.bin", *tW);
  if (sigma) {
    // A lone number is stored as the bytes appendLE makes of it and not as a matrix, so it has to
    // be read back differently from its neighbours.
    std::string bytes;
    appendLE(bytes, *sigma);
    writeFileAtomically(prefix + "sigma.bin", bytes);
  }
  if (trainingData) writeArray2BinFile(prefix + "trainingData.bin", *trainingData);
  if (K) writeArray2BinFile(prefix + "K.bin", *K);
}

// The text counterpart covers the six matrices and the weights; sigma, the training data and K
// have no text form here.
void saveVectors_text(const std::string& prefix, const Eigen::RowVectorXd& cv, const Eigen::RowVectorXd& nv,
                      const Eigen::MatrixXd& means, const Eigen::MatrixXd& Cov, const Eigen::MatrixXd& highCov,
                      const Eigen::MatrixXd& lowCov, const std::optional<Eigen::MatrixXd>& tW,
                      const std::vector<std::string>& rownames) {
  writeMatrixText(prefix + "CenterVector.csv", cv);
  writeMatrixText(prefix + "NormVector.csv", nv);
  writeMatrixText(prefix + "Means.csv", means);
  writeMatrixText(prefix + "Cov.csv", Cov);
  writeMatrixText(prefix + "highCov.csv", highCov);
  writeMatrixText(prefix + "lowCov.csv", lowCov);
  if (!tW) return;
  const Eigen::MatrixXd& w = *tW;
  writeTextFile(prefix + "Weights.csv", [&](std::ofstream& out, std::string& line) {
    for (Eigen::Index i = 0; i < w.rows(); ++i) {
      const auto r = static_cast<std::size_t>(i);
      // A row past the end of `rownames`, or with an empty name, gets a single blank as its first
      // cell, so the weights stay in the same columns throughout.
      const bool named = r < rownames.size() && !rownames[r].empty();
      line = named ? rownames[r] : std::string(" ");
      for (Eigen::Index j = 0; j < w.cols(); ++j) {
        line += ',';
        line += e15(w(i, j));
      }
      line += '\n';
      out << line;
    }
  });
}

void writeNormalizedData2CSVFile(const std::string& filename, const Eigen::MatrixXd& X,
                                 const std::optional<Eigen::VectorXd>& Y) {
  if (Y && Y->size() != X.rows())
    throw std::invalid_argument("ground truth and data differ in row count for " + inQuotes(filename));
  mkdir(filename);
  writeTextFile(filename, [&](std::ofstream& out, std::string& line) {
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      line.clear();
      // With ground truth a row reads "label,x0,x1", without it "x0,x1"; the comma test below
      // therefore skips the first column only when no label precedes it.
      if (Y) line += formatF((*Y)(i));
      for (Eigen::Index j = 0; j < X.cols(); ++j) {
        if (Y || j) line += ',';
        line += formatF(X(i, j));
      }
      line += '\n';
      out << line;
    }
  });
}

void generateLatentVectorSpaceOutput(const std::string& filename, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& Y, const Eigen::MatrixXd& weights) {
  // Checked by hand because Eigen tests the sizes of a product only by an assertion, which release
  // builds usually drop.
  if (Y.size() != X.rows() || weights.rows() != X.cols())
    throw std::invalid_argument("latent-space output sizes do not match for " + inQuotes(filename));
  // Each row of X is projected onto the columns of `weights`: 1000 rows of 600 features times 600
  // x 2 weights give 1000 rows of 2 values.
  const Eigen::MatrixXd latent = X * weights;
  mkdir(filename);
  writeTextFile(filename, [&](std::ofstream& out, std::string& line) {
    for (Eigen::Index i = 0; i < latent.rows(); ++i) {
      // Assigning, not appending, drops the previous row from the shared buffer.
      line = formatF(Y(i));
      for (Eigen::Index j = 0; j < latent.cols(); ++j) {
        line += ',';
        line += formatF(latent(i, j));
      }
      line += '\n';
      out << line;
    }
  });
}

}  // namespace nimbrel
