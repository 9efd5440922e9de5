#pragma once
// The boxes and file dialogs the pages open. Each is a replaceable function so that
// tests (and a future scripted run) can answer them without a modal loop.
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace nimbrel {

struct UserDialogs {
  using FileTypes = std::vector<std::pair<std::string, std::string>>;  // label, pattern

  // A warning box with one button; its text is shown as plain text.
  std::function<void(QWidget* over, const std::string& title, const std::string& text)> warning;
  // A yes/no question; true for yes.
  std::function<bool(QWidget* over, const std::string& title, const std::string& text)> askYesNo;
  // Several existing files; empty when cancelled.
  std::function<std::vector<std::string>(QWidget* over, const std::string& title, const std::string& startDir,
                                         const FileTypes& types)>
      openFiles;
  // A name to save under; empty when cancelled.
  std::function<std::string(QWidget* over, const std::string& title, const std::string& startDir,
                            const FileTypes& types)>
      saveName;
  // One folder; empty when cancelled.
  std::function<std::string(QWidget* over, const std::string& title, const std::string& startDir)> chooseFolder;

  // The toolkit's own modal boxes and dialogs.
  static UserDialogs standard();
};

}  // namespace nimbrel
