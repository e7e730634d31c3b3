#include "app/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace vandelor::app {

namespace {

QPointer<QWidget>& Owner() {
  static QPointer<QWidget> owner;
  return owner;
}

}  // namespace

void SetBoxOwner(QWidget* window) {
  Owner() = window;
}

QWidget* BoxOwner() {
  if (Owner() != nullptr) return Owner().data();
  return QApplication::activeWindow();
}

void CentreOn(QWidget& box, const QWidget* owner) {
  if (owner == nullptr || owner == &box) return;
  QRect placed = box.geometry();
  placed.moveCenter(owner->geometry().center());
  // move() places the frame, geometry() is inside it.
  box.move(placed.topLeft() - (box.geometry().topLeft() - box.pos()));
}

void QtMessageBoxes::Show(const QString& text) {
  CentredBox<QMessageBox> box(QMessageBox::NoIcon, title_, text, QMessageBox::Ok, BoxOwner());
  box.exec();
}

}  // namespace vandelor::app
