// The desktop program: the splash, the command-line data source, then the main window.
#include "config/programOutput.h"
#include "config/programSignals.h"
#include "gui/startUp.h"
#include "nimbrelVersion.h"

int main(int argc, char** argv) {
  nimbrel::ignoreClosedPipes();
  return nimbrel::exitStatusAfterOutput(nimbrel::runNimbrel(argc, argv, NIMBREL_VERSION), "nimbrel");
}
