// Answers a modal dialog that the code under test opens and runs with exec(). The answer is
// given from the dialog's own event loop, so a dialog that never opens, or one that stays open
// after its answer, would leave exec() waiting for good: both are bounded here, noted, and the
// dialog is closed so the test goes on to report what it waited for.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

namespace vandelor::testing {

class ModalAnswer {
 public:
  // Answers the first modal T to open with `answer`. `what` names the dialog in the failure.
  template <typename T>
  static std::shared_ptr<ModalAnswer> When(
      QString what, std::function<void(T*)> answer,
      std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto self = std::shared_ptr<ModalAnswer>(new ModalAnswer(std::move(what), patience));
    self->find_ = [answer = std::move(answer)](QWidget* modal) -> QWidget* {
      T* dialog = qobject_cast<T*>(modal);
      if (dialog != nullptr) answer(dialog);
      return dialog;
    };
    Poll(self);
    return self;
  }

  // Empty when the dialog opened, was answered and closed within the patience; otherwise what
  // went wrong. Ends the watch, so a dialog that never came cannot be answered by a later step.
  QString Failure() {
    if (stage_ == Stage::kWaitingToOpen) {
      stage_ = Stage::kDone;
      failure_ = what_ + QStringLiteral(" never opened");
    } else if (stage_ == Stage::kWaitingToClose) {
      stage_ = Stage::kDone;
      if (!dialog_.isNull() && dialog_->isVisible()) {
        failure_ = what_ + QStringLiteral(" was answered and is still open");
      }
    }
    return failure_;
  }

 private:
  enum class Stage { kWaitingToOpen, kWaitingToClose, kDone };
  static constexpr int kPollMs = 20;

  ModalAnswer(QString what, std::chrono::milliseconds patience)
      : what_(std::move(what)), patience_ms_(patience.count()) {
    clock_.start();
  }

  static void Poll(const std::shared_ptr<ModalAnswer>& self) {
    QTimer::singleShot(kPollMs, [self] {
      if (self->Step()) Poll(self);
    });
  }

  // One look at the screen; false once nothing is left to watch.
  bool Step() {
    switch (stage_) {
      case Stage::kDone:
        return false;
      case Stage::kWaitingToOpen:
        if (QWidget* modal = QApplication::activeModalWidget()) {
          if (QWidget* dialog = find_(modal)) {
            dialog_ = dialog;
            stage_ = Stage::kWaitingToClose;
            clock_.restart();
            return true;
          }
        }
        if (clock_.elapsed() < patience_ms_) return true;
        return GiveUp(QStringLiteral(" did not open within %1 ms").arg(patience_ms_));
      case Stage::kWaitingToClose:
        if (dialog_.isNull() || !dialog_->isVisible()) {
          stage_ = Stage::kDone;
          return false;
        }
        if (clock_.elapsed() < patience_ms_) return true;
        return GiveUp(QStringLiteral(" was still open %1 ms after its answer").arg(patience_ms_));
    }
    return false;
  }

  bool GiveUp(const QString& why) {
    stage_ = Stage::kDone;
    failure_ = what_ + why;
    // Whatever is modal now (the awaited dialog, or another one in its way) is closed, so the
    // exec() the test is inside returns.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible() || !w->isModal()) continue;
      if (auto* dialog = qobject_cast<QDialog*>(w)) {
        dialog->done(QDialog::Rejected);
      } else {
        w->close();
      }
    }
    return false;
  }

  QString what_;
  qint64 patience_ms_;
  QElapsedTimer clock_;
  Stage stage_ = Stage::kWaitingToOpen;
  std::function<QWidget*(QWidget*)> find_;
  QPointer<QWidget> dialog_;
  QString failure_;
};

}  // namespace vandelor::testing
