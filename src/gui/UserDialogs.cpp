/*
 * Fills a UserDialogs with functions that open Qt's modal boxes and file dialogs. Text goes in and
 * comes out as std::string in UTF-8, converted by q at the border, so callers need no Qt strings.
 * The two boxes share runBox, which returns the button pressed.
 */
#include "gui/UserDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

namespace nimbrel {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

int runBox(QWidget* over, QMessageBox::Icon icon, const std::string& title, const std::string& text,
           QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, q(title), q(text), buttons, over);
  // Left to itself, Qt guesses whether a text is rich text, and a message holding "<b>" would lose
  // those characters.
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

UserDialogs UserDialogs::standard() {
  UserDialogs d;
  d.warning = [](QWidget* over, const std::string& title, const std::string& text) {
    runBox(over, QMessageBox::Warning, title, text, QMessageBox::Ok);
  };
  d.askYesNo = [](QWidget* over, const std::string& title, const std::string& text) {
    // Closing the box without an answer counts as no.
    return runBox(over, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  d.openFiles = [](QWidget* over, const std::string& title, const std::string& startDir, const FileTypes& types) {
    QStringList filters;
    // Qt wants "label (pattern)" entries joined by ";;": {"Text", "*.txt"} becomes "Text (*.txt)".
    for (const auto& [label, pattern] : types) filters << q(label) + " (" + q(pattern) + ")";
    const QStringList chosen = QFileDialog::getOpenFileNames(over, q(title), q(startDir), filters.join(";;"));
    std::vector<std::string> out;
    for (const QString& f : chosen) out.push_back(f.toStdString());
    return out;
  };
  d.saveName = [](QWidget* over, const std::string& title, const std::string& startDir, const FileTypes& types) {
    QStringList filters;
    for (const auto& [label, pattern] : types) filters << q(label) + " (" + q(pattern) + ")";
    return QFileDialog::getSaveFileName(over, q(title), q(startDir), filters.join(";;")).toStdString();
  };
  d.chooseFolder = [](QWidget* over, const std::string& title, const std::string& startDir) {
    return QFileDialog::getExistingDirectory(over, q(title), q(startDir)).toStdString();
  };
  return d;
}

}  // namespace nimbrel
