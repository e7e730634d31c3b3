// Modal message boxes: one text, one OK button, the application's title.
#pragma once

#include <QShowEvent>
#include <QString>
#include <QWidget>

namespace vandelor::app {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Returns when the user has closed the box.
  virtual void Show(const QString& text) = 0;
};

class QtMessageBoxes final : public MessageBoxes {
 public:
  explicit QtMessageBoxes(QString title) : title_(std::move(title)) {}
  void Show(const QString& text) override;

 private:
  QString title_;
};

// The window the panel's boxes open over: the main window once it has made itself known
// (until it is gone), else the active window.
void SetBoxOwner(QWidget* window);
QWidget* BoxOwner();

// Moves `box` so that its centre is the centre of `owner`; nothing without an owner.
void CentreOn(QWidget& box, const QWidget* owner);

// A dialog that opens centred on BoxOwner(). The toolkit places a dialog before it is shown,
// and a message box takes its final size only as it is shown: placed by that earlier size, it
// opened with its corner at the window's centre, half outside the window.
template <typename Dialog>
class CentredBox : public Dialog {
 public:
  using Dialog::Dialog;

 protected:
  void showEvent(QShowEvent* event) override {
    Dialog::showEvent(event);
    CentreOn(*this, BoxOwner());
  }
};

}  // namespace vandelor::app
