#pragma once
// Small builders for fixed-position page controls: buttons sized in characters,
// plain-text labels, colour names as the settings write them.
#include <QColor>
#include <QFont>
#include <string>

class QLabel;
class QPushButton;
class QWidget;

namespace nimbrel {

// A colour name such as "navy", "dark green" or "#336699"; black when unknown.
QColor namedColor(const std::string& name);

// A raised button of `chars` average characters by `lines` text lines, placed with its
// top-left corner at (x, y). fg may be empty (the toolkit's text colour).
QPushButton* makeButton(QWidget* parent, const std::string& objectName, const std::string& text, const QFont& font,
                        const std::string& bg, const std::string& fg, int chars, int lines, int x, int y);

// A label that never interprets its text as markup, sized to its text at (x, y).
// bg may be empty (transparent).
QLabel* plainLabel(QWidget* parent, const std::string& objectName, const std::string& text, const QFont& font, int x,
                   int y, const std::string& bg = "", const std::string& fg = "");

// Width in pixels of `chars` average characters of `font`.
int charsWide(const QFont& font, int chars);

}  // namespace nimbrel
