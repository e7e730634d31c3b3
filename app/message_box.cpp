#include "app/message_box.h"

#include <QApplication>
#include <QMessageBox>

namespace vandelor::app {

void QtMessageBoxes::Show(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, title_, text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

}  // namespace vandelor::app
