/*
 * Reads a whole file, from Qt's resources or from disk, and reports failure as a runtime_error.
 */
#include "gui/builtInFiles.h"

#include <QFile>
#include <stdexcept>

#include "config/textUtil.h"

namespace nimbrel {

std::string builtInText(const std::string& name) {
  QFile f(QString::fromStdString(name));
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error("cannot read " + inQuotes(name) + ": " + f.errorString().toStdString());
  const QByteArray bytes = f.readAll();
  // readAll has no failure result of its own, so a read broken off midway shows only here.
  if (f.error() != QFileDevice::NoError)
    throw std::runtime_error("cannot read " + inQuotes(name) + ": " + f.errorString().toStdString());
  return bytes.toStdString();
}

}  // namespace nimbrel
