// Loads the settings layers from a program folder and prints what they configure:
// the folders, the data source and the epoch-vector layout of its montage.
#include <iostream>

#include "config/getParams.h"

int main(int argc, char** argv) {
  using namespace nimbrel;
  std::string folder = argc > 1 ? argv[1] : "./";
  if (folder.back() != '/') folder += '/';
  try {
    setHomeDir(folder);
    auto dct = initDCTParams();
    auto ev = dct->evProps();
    std::cout << "settings:      " << folder << "Nimbrel_defaults.ini + " << userDir() << "Nimbrel.ini\n"
              << "data source:   " << dct->getString("dataSource") << "\n"
              << "data root:     " << dct->getString("rootDir") << "\n"
              << "epoch length:  " << dct->getFloat("epochLength") << " s\n"
              << "head montage: ";
    for (const auto& n : dct->getStringList("orderedHEADChNames")) std::cout << ' ' << n;
    std::cout << "\nepoch-vector layout (" << ev->lenVector << " columns, " << ev->lenFlags
              << " flags per node):\n";
    for (const auto& [name, e] : ev->nodes)
      std::cout << "  " << name << ": lenData " << e.lenData << ", variance " << e.varstart << ".." << e.varend
                << ", flags " << e.flagstart << ".." << e.flagend << ", varThreshold " << e.varThreshold << "\n";
  } catch (const std::exception& e) {
    std::cerr << "nimbrel-settings: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
