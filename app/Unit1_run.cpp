// The image chooser, Start and Stop on the window: the toolkit side of image/ and target/.
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>
#include <utility>

#include "app/Unit1.h"
#include "app/console_pane.h"
#include "image/image_chooser.h"
#include "target/background_capture.h"
#include "target/run_control.h"

namespace vandelor::app {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// The file dialog. Its filters are given in the toolkit's "label (pattern)" form, which is how
// it learns the patterns, and it is told to show the labels alone.
std::optional<image::DialogAnswer> AskWithFileDialog(QWidget* owner,
                                                     const image::DialogRequest& request) {
  QStringList filters;
  QStringList labels;
  for (const image::FileFilter& f : image::ImageFilters()) {
    filters << Q(f.label) + QStringLiteral(" (") + Q(f.pattern) + QStringLiteral(")");
    labels << Q(f.label);
  }
  QFileDialog dialog(owner);
  // AnyFile: a typed name is returned even when no such file exists yet.
  dialog.setFileMode(QFileDialog::AnyFile);
  // The desktop's own dialog may refuse a name that does not exist yet when opening; the
  // toolkit's dialog takes it, so a new image's name can always be typed.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // Before the filters are set: the choice box is filled with what it is to show.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters.value(static_cast<qsizetype>(request.filter)));
  if (!request.proposed_file.empty()) {
    const QFileInfo proposed(Q(request.proposed_file));
    dialog.setDirectory(proposed.absolutePath());
    dialog.selectFile(proposed.fileName());
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  // With the details hidden the dialog names the chosen filter by its label.
  const QString chosen = dialog.selectedNameFilter();
  qsizetype filter = filters.indexOf(chosen);
  if (filter < 0) filter = labels.indexOf(chosen);
  return image::DialogAnswer{
      QFileInfo(dialog.selectedFiles().front()).absoluteFilePath().toStdString(),
      filter < 0 ? 0u : static_cast<std::size_t>(filter)};
}

class CallbackDialog final : public image::ImageDialog {
 public:
  explicit CallbackDialog(
      std::function<std::optional<image::DialogAnswer>(const image::DialogRequest&)> ask)
      : ask_(std::move(ask)) {}
  std::optional<image::DialogAnswer> Ask(const image::DialogRequest& request) override {
    return ask_(request);
  }

 private:
  std::function<std::optional<image::DialogAnswer>(const image::DialogRequest&)> ask_;
};

}  // namespace

// What run control needs from the window, and a timer that keeps the window responsive
// between the mirror's passes.
class FormRun final : public target::RunForm, public target::Scheduler {
 public:
  explicit FormRun(TForm1& form)
      : form_(form),
        pane_(form.Memo1),
        own_host_(form.services().console_host == nullptr
                      ? std::make_unique<platform::TmuxConsoleHost>("vandelor")
                      : nullptr),
        // The window thread never waits long for the console server: one that is busy taking
        // in a flood of lines, or stopped, would otherwise freeze the window for its whole
        // answer time.
        background_host_(own_host_ != nullptr ? *own_host_ : *form.services().console_host,
                         form.services().capture_patience),
        controller_(*this, Services(form)) {}

  target::RunController& controller() { return controller_; }
  image::ImageChooser& chooser() { return chooser_; }

  std::string FileText() override { return form_.txtfile->text().toStdString(); }
  std::string SizeText() override { return form_.txtsize->text().toStdString(); }
  std::string CapacityText() override { return form_.txtcapacity->text().toStdString(); }
  void SetCapacityText(const std::string& text) override { form_.txtcapacity->setText(Q(text)); }
  void ClearOutput() override { form_.Memo1->clear(); }
  void AppendOutputLine(const std::string& line) override { form_.Memo1->appendPlainText(Q(line)); }
  std::string Text() override { return pane_.Text(); }
  void SetText(const std::string& text) override { pane_.SetText(text); }
  void SetRunningButtons(bool running) override {
    form_.btnstart->setEnabled(!running);
    form_.btnstop->setEnabled(running);
  }
  void ShowMessage(const std::string& text) override {
    form_.services().message_boxes->Show(Q(text));
  }
  bool SaveConfig(const std::string& path) override { return form_.SaveConfig(Q(path)); }
  // Only remembered here: the window closes once the outermost handler, and any report of
  // its error, has returned. Closing from inside the failing step would let the report's box
  // handle the close in its own event loop, and the program would end under the user's eyes.
  void Quit() override { quit_due_ = true; }
  bool TakeQuit() { return std::exchange(quit_due_, false); }

  void CloseWhenNoModal() {
    if (QApplication::activeModalWidget() != nullptr) {
      QTimer::singleShot(kModalRetry, &form_, [this] { CloseWhenNoModal(); });
      return;
    }
    form_.close();
  }

  void After(std::chrono::milliseconds delay, std::function<void()> task) override {
    QTimer::singleShot(delay, &form_, [this, task = std::move(task)]() mutable {
      RunWhenNoModal(std::move(task));
    });
  }

 private:
  target::RunServices Services(TForm1& form) {
    target::RunServices s;
    s.host = &background_host_;
    s.end_process = form.services().end_process;
    s.files = form.services().files;
    s.scheduler = this;
    s.app_dir = form.services().application_directory;
    return s;
  }

  // Timers still fire inside a modal dialog's event loop (the file dialog, a message box, the
  // exception box). While one is open the mirror makes no capture and tests no flag; it goes on
  // where it was once the dialog has closed.
  void RunWhenNoModal(std::function<void()> task) {
    if (QApplication::activeModalWidget() != nullptr) {
      QTimer::singleShot(kModalRetry, &form_, [this, task = std::move(task)]() mutable {
        RunWhenNoModal(std::move(task));
      });
      return;
    }
    form_.RunHandler(task);
  }

  static constexpr std::chrono::milliseconds kModalRetry{500};

  TForm1& form_;
  ConsolePane pane_;
  std::unique_ptr<platform::TmuxConsoleHost> own_host_;
  target::BackgroundCapture background_host_;
  target::RunController controller_;
  image::ImageChooser chooser_;
  bool quit_due_ = false;
};

void FormRunDeleter::operator()(FormRun* run) const {
  delete run;
}

}  // namespace vandelor::app

using vandelor::app::FormRun;

TForm1::~TForm1() = default;

vandelor::target::RunController& TForm1::RunControl() {
  if (!run_) run_.reset(new FormRun(*this));
  return run_->controller();
}

void TForm1::Button1Click() {
  RunControl();
  const auto& ask = services_.choose_image;
  vandelor::app::CallbackDialog dialog(
      ask ? ask : [this](const vandelor::image::DialogRequest& request) {
        return vandelor::app::AskWithFileDialog(this, request);
      });
  const auto chosen = run_->chooser().Choose(dialog, services_.file_sizes != nullptr
                                                         ? *services_.file_sizes
                                                         : vandelor::platform::RealFileSizes());
  if (!chosen) return;
  txtfile->setText(QString::fromStdString(chosen->file));
  txtsize->setText(QString::fromStdString(chosen->size));
  txtcapacity->setText(QString::fromStdString(chosen->capacity));
}

void TForm1::CloseIfDue() {
  if (run_ && run_->TakeQuit()) run_->CloseWhenNoModal();
}

void TForm1::btnstartClick() {
  RunControl().Start();
}

void TForm1::btnstopClick() {
  RunControl().Stop();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!RunControl().CloseRequested()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}
