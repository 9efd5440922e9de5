#pragma once
// Small helpers shared by the filter and EEG preprocessing tests.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace nimbrel::filtertest {

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("nimbrel_filters_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name = "") const { return (root_ / name).string(); }
  std::string dir() const { return root_.string() + "/"; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / name, std::ios::binary) << text;
    return path(name);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace nimbrel::filtertest
