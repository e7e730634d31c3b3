// Modal message boxes: one text, one OK button, the application's title.
#pragma once

#include <QString>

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

}  // namespace vandelor::app
