#pragma once
// ChoiceBox: a one-line entry with a pop-up menu of check items, from which the graph
// page picks the recording to plot. All items share the entry's text: the item whose
// text the entry shows is the marked one. Choosing an item passes the entry's text to
// the owner; choosing the marked item again unmarks it and passes the empty text.
#include <QLineEdit>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class QMenu;

namespace nimbrel {

class ChoiceBox : public QLineEdit {
 public:
  // A text, or a submenu named by its text holding one item per inner text.
  using Element = std::variant<std::string, std::pair<std::string, std::vector<std::string>>>;
  using Owner = std::function<void(const std::string& text)>;  // the owner's getClassFile

  ChoiceBox(QWidget* parent, Owner mstr, const std::vector<Element>& itemList);

  // Replaces the items; the entry shows the first element (the list must not be empty).
  void newList(const std::vector<Element>& itemList);
  void MenuSelect();
  std::string get() const;
  void clear();

  QMenu* menu() const { return menu_; }
  // Opens the menu at the entry's top-left corner (what the first mouse button does).
  void popUp();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void addItem(QMenu* into, const std::string& text);
  void syncMarks();

  Owner mstr_;
  QMenu* menu_;
  size_t count_ = 0;
};

}  // namespace nimbrel
