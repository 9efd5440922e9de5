// nimbrel-train: the training road from the command line, without any window.
#include <iostream>
#include <string>
#include <vector>

#include "config/getParams.h"
#include "models/trainCommandLine.h"
#include "preprocessing/testPreprocessor.h"

int main(int argc, char** argv) {
  // The settings are read from the program's own folder, as nimbrel-preprocess does.
  nimbrel::setHomeDir(nimbrel::programFolder(argc > 0 ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return nimbrel::trainCommandLine(args, std::cout, std::cerr);
}
