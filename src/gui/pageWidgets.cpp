/*
 * Builds page controls at fixed pixel positions, so that sizes follow from the font and the
 * character counts rather than from a layout. The builders return a control that its Qt parent
 * owns; colours go through namedColor and button widths through charsWide.
 */
#include "gui/pageWidgets.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <cctype>

namespace nimbrel {

QColor namedColor(const std::string& name) {
  std::string n;
  // Blanks are dropped and letters lowered to match Qt's colour names: "Dark Green" becomes
  // "darkgreen".
  for (char c : name)
    if (c != ' ') n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  QColor c = QColor::fromString(QString::fromStdString(n));
  return c.isValid() ? c : QColor(Qt::black);
}

// The digit 0 stands for the average character: 40 characters at 7 pixels give 280.
int charsWide(const QFont& font, int chars) { return chars * QFontMetrics(font).horizontalAdvance(QLatin1Char('0')); }

QPushButton* makeButton(QWidget* parent, const std::string& objectName, const std::string& text, const QFont& font,
                        const std::string& bg, const std::string& fg, int chars, int lines, int x, int y) {
  auto* b = new QPushButton(QString::fromStdString(text), parent);
  b->setObjectName(QString::fromStdString(objectName));
  b->setFont(font);
  const QString bgName = namedColor(bg).name();
  QString style = "QPushButton { background-color: " + bgName + "; border: 2px outset " + bgName + "; padding: 2px;";
  if (!fg.empty()) style += " color: " + namedColor(fg).name() + ";";
  style += " } QPushButton:pressed { border-style: inset; } QPushButton:disabled { color: #9a9a9a; }";
  b->setStyleSheet(style);
  const QFontMetrics fm(font);
  // Border and padding take 8 pixels in each direction, which leaves 6 spare across and 4 down.
  b->setFixedSize(charsWide(font, chars) + 14, lines * fm.lineSpacing() + 12);
  b->move(x, y);
  return b;
}

QLabel* plainLabel(QWidget* parent, const std::string& objectName, const std::string& text, const QFont& font, int x,
                   int y, const std::string& bg, const std::string& fg) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromStdString(objectName));
  l->setTextFormat(Qt::PlainText);
  l->setText(QString::fromStdString(text));
  l->setFont(font);
  QString style;
  if (!bg.empty()) style += "background-color: " + namedColor(bg).name() + ";";
  if (!fg.empty()) style += "color: " + namedColor(fg).name() + ";";
  if (!style.isEmpty()) l->setStyleSheet("QLabel { " + style + " }");
  // Comes after text, font and style, since the size depends on them.
  l->adjustSize();
  l->move(x, y);
  return l;
}

}  // namespace nimbrel
