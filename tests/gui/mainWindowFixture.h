#pragma once
// The main window on the offscreen screen, started in a test folder: a working folder
// with the shipped defaults, help file and a user file that keeps the per-user settings
// in the working folder and the data root in the test folder; a program folder with the
// banner, icon and starter file. Boxes and dialogs are answered by recorders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/fileUtil.h"
#include "config/testFolder.h"
#include "gui/Nimbrel.h"
#include "gui/guiTestApp.h"

namespace nimbrel::testing {

namespace fs = std::filesystem;

inline const std::string kSource = NIMBREL_SOURCE_DIR;

struct Box {
  QWidget* over;
  std::string title, text;
};

inline bool shown(const QWidget* w) { return w && w->isVisible(); }

inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A working folder with the shipped defaults and a user file that keeps the per-user
// settings in the working folder and the data root in the test folder; a program folder
// with the starter file (banner, icon and help text are compiled in).
class MainWindow : public ::testing::Test {
 public:
  using GUI = nimbrel::GUI;
 protected:
  void SetUp() override {
    nimbrel::testing::guiApp();
    setScreenSize(1280, 1024);
    setenv("XDG_DOCUMENTS_DIR", (t.dir() + "docs").c_str(), 1);
    fs::create_directories(t.dir() + "work");
    fs::create_directories(t.dir() + "prog");
    fs::copy_file(kSource + "/resources/Nimbrel_defaults.ini", t.dir() + "work/Nimbrel_defaults.ini");
    fs::copy_file(kSource + "/resources/Nimbrel.def", t.dir() + "prog/Nimbrel.def");
    t.write("work/Nimbrel.ini", "[dirs]\nconf = .\nrootDir = " + t.dir() + "data\n");
    oldCwd = fs::current_path();
    fs::current_path(t.dir() + "work");
  }
  void TearDown() override {
    gui.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fs::current_path(oldCwd);
    unsetenv("XDG_DOCUMENTS_DIR");
    setHomeDir("./");
  }

  GUI& start(bool developer = false, bool runInit = true) {
    StartMode mode;
    mode.developer = developer;
    mode.programFile = t.dir() + "prog/nimbrel";
    mode.builtVersion = "9.8.7";
    gui = std::make_unique<GUI>(mode);
    gui->killDelayMs = 0;
    gui->helpFile = helpFile;
    gui->dialogs.warning = [this](QWidget* over, const std::string& title, const std::string& text) {
      boxes.push_back({over, title, text});
    };
    gui->dialogs.openFiles = [this](QWidget*, const std::string& title, const std::string& dir,
                                    const UserDialogs::FileTypes& types) {
      dialogTitle = title;
      dialogDir = dir;
      dialogTypes = types;
      return answer;
    };
    if (runInit) gui->init();
    return *gui;
  }

  QWidget* pageWindow(const std::string& key) { return gui->windowDct.at(key).instance; }
  QPushButton* button(const std::string& name) {
    return gui->root ? gui->root->findChild<QPushButton*>(QString::fromStdString(name)) : nullptr;
  }
  std::string runLog(const std::string& folder) {
    const std::string p = folder + "Nimbrel_runlog.txt";
    return fs::exists(p) ? readFileText(p) : std::string();
  }

  TempFolder t;
  std::string helpFile = nimbrel::kHelpText;  // a test's own help file, to make it fail
  fs::path oldCwd;
  std::unique_ptr<GUI> gui;
  std::vector<Box> boxes;
  std::vector<std::string> answer;
  std::string dialogTitle, dialogDir;
  UserDialogs::FileTypes dialogTypes;
};


}  // namespace nimbrel::testing
