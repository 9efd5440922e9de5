// nimbrel-preprocess: batch preprocessing of recordings into epoch vector files,
// without any window.
//
//   nimbrel-preprocess [-q] PATH...
//
// Each PATH is a recording or a folder of recordings; -q takes relvant recordings only.
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "preprocessing/testPreprocessor.h"

int main(int argc, char** argv) {
  // The settings are read from the program's own folder.
  nimbrel::setHomeDir(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return nimbrel::preprocessCommandLine(args, std::cout);
}
