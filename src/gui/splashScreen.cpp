/*
 * Paints the banner into a pixmap, shows it as a topmost window and tracks in one flag whether
 * start-up may go on. That flag turns true by a timer after a good start, or through kill(), which
 * a failed start also calls, so a caller polling opened() is released either way.
 */
#include "gui/splashScreen.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>
#include <iostream>
#include <stdexcept>

#include "gui/calcGeom.h"
#include "gui/crashGuard.h"
#include "gui/runLog.h"
#include "config/textUtil.h"

namespace nimbrel {

splashScreen::splashScreen(bool developer, std::string bannerFile)
    : developer_(developer), bannerFile_(std::move(bannerFile)) {}

splashScreen::~splashScreen() = default;

void splashScreen::build() {
  QImage banner(QString::fromStdString(bannerFile_));
  if (banner.isNull()) throw std::runtime_error("cannot read the banner image " + inQuotes(bannerFile_));
  // Blue window with a 2-pixel border around a white panel; the banner sits at (3, 4) in it.
  QPixmap pm(258, 116);
  pm.fill(Qt::blue);
  {
    // The block ends the painter before the pixmap is handed to the window.
    QPainter p(&pm);
    const QRect panel(2, 2, 254, 112);
    p.fillRect(panel, Qt::white);
    p.setClipRect(panel);
    p.drawImage(panel.x() + 3, panel.y() + 4, banner);
  }
  window_ = std::make_unique<QSplashScreen>(pm, Qt::WindowStaysOnTopHint);
  window_->setObjectName("splash");
  const WindowGeometry g = calcGeom(258, 116);
  window_->move(g.x, g.y);
}

void splashScreen::start() {
  try {
    build();
    window_->show();
    // With the window as context, a kill() within the 100 ms also drops this callback.
    QTimer::singleShot(100, window_.get(), [this] { opened_ = true; });
  } catch (...) {
    const std::string report = failureReport();
    appendRunLog(report);
    if (developer_) std::cerr << "splashScreen.start has crashed\n" << report;
    kill();
  }
}

void splashScreen::kill() {
  opened_ = true;
  if (window_) {
    window_->close();
    window_.reset();
  }
}

bool splashScreen::visible() const { return window_ && window_->isVisible(); }

}  // namespace nimbrel
