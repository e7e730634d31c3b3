// The panel's one window: its controls are the only store of the settings.
#pragma once

#include <QChar>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/form_services.h"

class QCloseEvent;
namespace vandelor::app {
class FormRun;
struct FormRunDeleter {
  void operator()(FormRun* run) const;
};
}  // namespace vandelor::app
namespace vandelor::target {
class RunController;
}

// True when every character is a digit or a full stop; true for the empty text.
bool IsNumericText(const QString& text);

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Builds the controls, then runs FormCreate; an error there goes to services.reporter and
  // leaves the window with the values set so far.
  explicit TForm1(vandelor::app::FormServices services, QWidget* parent = nullptr);
  ~TForm1() override;

  QLabel* IP;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QPushButton* Button1;
  QLineEdit* txtinitiator;
  QLineEdit* txtip;
  QPlainTextEdit* Memo1;
  QPushButton* btnstart;
  QLineEdit* txtfile;
  QPushButton* btnstop;
  QLineEdit* txttarget;
  QLineEdit* txtdebug;
  QLineEdit* txtcapacity;
  QLineEdit* txtsize;

  // Start-up defaults from the machine, then the settings of an earlier run from config.xml.
  void FormCreate();

  // Image chooser, Start and Stop.
  void Button1Click();
  void btnstartClick();
  void btnstopClick();

  // The character filter of the two number boxes: sets `key` to the null character when the
  // box must not take it.
  void txtdebugKeyPress(QChar& key);
  void txtcapacityKeyPress(QChar& key);

  // Checks the fields and writes config.xml at `path`, keeping whatever the file holds beyond
  // the fields' values; when it is not written, says why in a message box. Returns whether it
  // was written.
  bool SaveConfig(const QString& path);

  // Reads config.xml at `path` into the fields. Every field read before an error keeps its
  // new value; the error is then passed on.
  void LoadConfig(const QString& path);

  // The path of config.xml: the application directory followed by "config.xml".
  QString ConfigPath() const;

  // Runs an event handler: what it throws goes to the reporter right here, and the program
  // goes on. Every handler the window connects runs through this. A close that was held back
  // while the console was mirrored and has become due is carried out afterwards.
  void RunHandler(const std::function<void()>& handler);

  const vandelor::app::FormServices& services() const { return services_; }

  // Start and Stop's state: the buttons, StopRequested and the mirror of the target's console.
  vandelor::target::RunController& RunControl();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // While the target's console is mirrored, a close waits until Stop has ended the mirror.
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  int Scaled(int design) const;
  void CloseIfDue();

  vandelor::app::FormServices services_;
  double scale_ = 1.0;
  int handler_depth_ = 0;
  std::unique_ptr<vandelor::app::FormRun, vandelor::app::FormRunDeleter> run_;  // on first use
};
