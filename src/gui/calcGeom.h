#pragma once
// Window placement: a window of a given size centred on a point, kept on the screen.
#include <optional>
#include <string>

namespace nimbrel {

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  // "%ix%i+%i+%i"; a negative corner keeps its minus sign after the plus.
  std::string text() const;
  bool operator==(const WindowGeometry&) const = default;
};

// The primary screen's size, read once when the program loads and shared by every
// placement. readScreenSize needs the toolkit to be running.
void setScreenSize(int width, int height);
void readScreenSize();
int screenWidth();
int screenHeight();

// Centred on (midx, midy), the screen's centre when either is absent.
WindowGeometry calcGeom(int w, int h, std::optional<int> midx = std::nullopt, std::optional<int> midy = std::nullopt);

}  // namespace nimbrel
