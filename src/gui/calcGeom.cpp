/*
 * Computes where a window goes from its size, a centre point and a shared screen size. The size
 * holds its starting values until setScreenSize or readScreenSize replaces them, so one of these
 * has to run before the first placement that should fit the real screen.
 */
#include "gui/calcGeom.h"

#include <QGuiApplication>
#include <QScreen>
#include <atomic>
#include <cmath>

namespace nimbrel {
namespace {

std::atomic<int> g_screenW{1280};
std::atomic<int> g_screenH{1024};

// Integer division rounding down, also for negative numerators.
int floorDiv(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string WindowGeometry::text() const {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

void setScreenSize(int width, int height) {
  g_screenW = width;
  g_screenH = height;
}

void readScreenSize() {
  if (const QScreen* s = QGuiApplication::primaryScreen()) setScreenSize(s->size().width(), s->size().height());
}

int screenWidth() { return g_screenW; }
int screenHeight() { return g_screenH; }

WindowGeometry calcGeom(int w, int h, std::optional<int> midx, std::optional<int> midy) {
  const int sw = screenWidth(), sh = screenHeight();
  // One missing coordinate replaces both, so a lone midx is ignored.
  if (!midx || !midy) {
    midx = floorDiv(sw, 2);
    midy = floorDiv(sh, 2);
  }
  int x = *midx - floorDiv(w, 2);
  int y = *midy - floorDiv(h, 2);
  if (w < sw) {
    if (x < 0)
      x = 0;
    else if (x + w > sw)
      x = sw - w;
  } else {
    // Wider than the screen, it overhangs both sides: 1301 on 1280 gives floorDiv(-21, 2) = -11.
    x = floorDiv(sw - w, 2);
  }
  if (h < sh) {
    if (y < 0)
      y = 0;
    else if (y + h > sh)
      y = sh - (h + 32);  // keeps the task bar free
  } else {
    y = static_cast<int>(std::trunc(h - 1.5 * sh));
  }
  return {w, h, x, y};
}

}  // namespace nimbrel
