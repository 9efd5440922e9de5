#pragma once
// The small borderless start-up window with the banner, shown while the program loads.
#include <memory>
#include <string>

#include "gui/builtInFiles.h"

class QSplashScreen;

namespace nimbrel {

class splashScreen {
 public:
  // `developer`: a developer start also prints a failing splash to the console.
  explicit splashScreen(bool developer, std::string bannerFile = kBannerImage);
  ~splashScreen();
  splashScreen(const splashScreen&) = delete;
  splashScreen& operator=(const splashScreen&) = delete;

  // Shows the splash; `opened` follows 100 ms into the event loop. A splash that
  // cannot be drawn (no banner) writes a run-log entry and closes, which also sets
  // `opened`, so the start-up goes on without it.
  void start();
  bool opened() const { return opened_; }
  // Sets `opened` and destroys the window.
  void kill();
  bool visible() const;

 private:
  void build();
  bool developer_;
  std::string bannerFile_;
  bool opened_ = false;
  std::unique_ptr<QSplashScreen> window_;
};

}  // namespace nimbrel
