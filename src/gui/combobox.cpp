/*
 * Keeps the line edit's text as the whole state of the choice and derives the menu's check marks
 * from it. A triggered item writes the text, syncMarks then brings the marks into line, and
 * MenuSelect hands the text to the owner. Replacing the list or clearing the entry changes text
 * and marks without calling the owner.
 */
#include "gui/combobox.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <stdexcept>

namespace nimbrel {
namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ChoiceBox::ChoiceBox(QWidget* parent, Owner mstr, const std::vector<Element>& itemList)
    : QLineEdit(parent), mstr_(std::move(mstr)), menu_(new QMenu(this)) {
  menu_->setObjectName("choiceMenu");
  menu_->setTearOffEnabled(false);
  newList(itemList);
}

void ChoiceBox::addItem(QMenu* into, const std::string& text) {
  QAction* a = into->addAction(q(text));
  a->setCheckable(true);
  connect(a, &QAction::triggered, this, [this, a, text](bool checked) {
    // The shared text variable: on is the item's own text, off the empty text.
    setText(checked ? q(text) : QString());
    (void)a;
    syncMarks();
    MenuSelect();
  });
}

// setChecked emits toggled, not triggered, so marking does not re-enter the handler set in
// addItem. Items with equal text are marked together, and an empty entry leaves none marked.
void ChoiceBox::syncMarks() {
  const QString current = text();
  std::function<void(QMenu*)> walk = [&](QMenu* m) {
    for (QAction* a : m->actions()) {
      if (a->menu())
        walk(a->menu());
      else
        a->setChecked(!current.isEmpty() && a->text() == current);
    }
  };
  walk(menu_);
}

void ChoiceBox::newList(const std::vector<Element>& itemList) {
  if (itemList.empty()) throw std::invalid_argument("ChoiceBox needs at least one element");
  menu_->clear();
  // QMenu::clear drops the actions but leaves the submenus, which are children of the menu and
  // would pile up with each new list.
  for (QMenu* sub : menu_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) sub->deleteLater();
  const auto& first = itemList.front();
  // When the first element is a submenu the entry shows its name, which syncMarks cannot mark
  // because it only looks inside submenus.
  setText(q(std::holds_alternative<std::string>(first) ? std::get<std::string>(first)
                                                       : std::get<1>(first).first));
  for (const Element& e : itemList) {
    if (const auto* s = std::get_if<std::string>(&e)) {
      addItem(menu_, *s);
    } else {
      const auto& [name, inner] = std::get<1>(e);
      QMenu* sub = menu_->addMenu(q(name));
      for (const std::string& t : inner) addItem(sub, t);
    }
  }
  count_ = itemList.size();
  syncMarks();
}

void ChoiceBox::MenuSelect() { mstr_(get()); }

std::string ChoiceBox::get() const { return text().toStdString(); }

void ChoiceBox::clear() {
  setText(QString());
  syncMarks();
}

void ChoiceBox::popUp() { menu_->popup(mapToGlobal(QPoint(0, 0))); }

void ChoiceBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    popUp();
    event->accept();  // no text cursor
    return;
  }
  QLineEdit::mousePressEvent(event);
}

}  // namespace nimbrel
