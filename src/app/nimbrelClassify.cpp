// nimbrel-classify: offline classification of epoch vector files with one to three
// models, without any window.
//
//   nimbrel-classify --model MODEL [--model MODEL ...] FILE-OR-FOLDER...
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "models/classifyCommandLine.h"
#include "preprocessing/testPreprocessor.h"

int main(int argc, char** argv) {
  // The settings are read from the program's own folder, as nimbrel-preprocess reads them.
  nimbrel::setHomeDir(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return nimbrel::classifyCommandLine(args, std::cout, std::cerr);
}
