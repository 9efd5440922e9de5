#include "gui/pageFonts.h"

#include <QFont>
#include <mutex>

namespace nimbrel {

void substituteMetricCompatibleFonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The table's keys ignore case, so "Arial" also covers the charts' "arial".
    QFont::insertSubstitution("Arial", "Liberation Sans");
    QFont::insertSubstitution("calibri", "Carlito");
  });
}

}  // namespace nimbrel
