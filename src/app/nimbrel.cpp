// The desktop program: the splash, the command-line data source, then the main window.
#include "gui/startUp.h"
#include "nimbrelVersion.h"

int main(int argc, char** argv) { return nimbrel::runNimbrel(argc, argv, NIMBREL_VERSION); }
