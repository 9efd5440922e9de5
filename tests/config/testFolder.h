/*
 * Gives a test its own randomly named directory under the system's temporary path, with helpers
 * that build paths and write files in it; these paths hold only while the object lives.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace nimbrel::testing {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nimbrel_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // Takes the error of a failed removal, so that the destructor does not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder with a trailing "/".
  std::string dir() const { return path_.string() + "/"; }
  std::string file(const std::string& name) const { return dir() + name; }
  std::string write(const std::string& name, const std::string& text) const {
    // ofstream makes no folders, so those within name come first.
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbrel::testing
