/*
 * Builds the fixed-size settings window: labels, line edits, a log pane and three buttons, placed
 * in design pixels and scaled to the screen's dpi. Defaults from the machine are filled in first,
 * then values from the config file. Each button click goes through RunHandler, which reports
 * thrown errors and counts nesting so that a pending close waits for the outermost handler. The
 * two number boxes get an event filter that turns key presses and input-method commits into typed
 * characters. Each character goes through that box's KeyPress filter, and the event is dropped if
 * any character is refused.
 */
#include "app/Unit1.h"

#include <QApplication>
#include <QDropEvent>
#include <QEvent>
#include <QFont>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPalette>
#include <QRect>
#include <QScrollBar>
#include <exception>

#include "app/app_info.h"
#include "app/message_box.h"

namespace {

// The layout is drawn for a 120 pixels-per-inch screen.
constexpr double kDesignDpi = 120.0;
// These sizes and positions are design pixels at kDesignDpi and each passes through Scaled, so at
// 96 dpi the width 534 becomes qRound(534 × 0.8) = 427.
constexpr int kClientWidth = 534;
constexpr int kClientHeight = 468;
constexpr int kFormLeft = 192;
constexpr int kFormTop = 165;
constexpr int kFontPixels = 14;

// The characters a key press types, as a classic edit box receives them: moving and Delete
// type nothing, while the clipboard shortcuts and other Ctrl combinations type control
// characters, which is what lets the number boxes refuse them.
QString TypedText(const QKeyEvent& event) {
  // These are matched through the platform's key bindings before the key switch, so each clipboard
  // shortcut yields one fixed control character.
  if (event.matches(QKeySequence::Copy)) return QString(QChar(0x03));
  if (event.matches(QKeySequence::Cut)) return QString(QChar(0x18));
  if (event.matches(QKeySequence::Paste)) return QString(QChar(0x16));
  switch (event.key()) {
    case Qt::Key_Delete:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Insert:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
      // Empty text lets eventFilter pass the event on unchecked, so these keys keep working in the
      // number boxes.
      return {};
    default:
      break;
  }
  const QString text = event.text();
  if (text.isEmpty()) return {};
  // Ctrl with a key types its control character: the first character's code keeps only its low
  // five bits. For example, 'a' (0x61) gives 0x01.
  if (event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) {
    return QString(QChar(static_cast<char16_t>(text.front().unicode() & 0x1F)));
  }
  return text;
}

}  // namespace

// Only single characters are checked, so "1.2.3" and "." both pass.
bool IsNumericText(const QString& text) {
  for (const QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.'))) {
      return false;
    }
  }
  return true;
}

TForm1::TForm1(vandelor::app::FormServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  CreateControls();
  // Before FormCreate: the box of an error there opens over this window too.
  vandelor::app::SetBoxOwner(this);
  try {
    FormCreate();
  } catch (...) {
    // The window opens all the same, with what was set before the error.
    if (services_.reporter == nullptr) throw;
    services_.reporter->Report(std::current_exception());
  }
}

void TForm1::RunHandler(const std::function<void()>& handler) {
  // A handler may open a dialog whose event loop runs further handlers, so the depth counts how
  // many are active.
  ++handler_depth_;
  try {
    handler();
  } catch (...) {
    // Reported here rather than left to unwind through the toolkit's event delivery, which
    // is not built to be unwound and would leak the event's data.
    if (services_.reporter == nullptr) {
      // The counter is lowered before rethrowing so the depth stays balanced; no due close is run
      // on this path.
      --handler_depth_;
      throw;
    }
    services_.reporter->Report(std::current_exception());
  }
  // A handler run inside another one's dialog (timers fire there too) leaves a due close to
  // the outermost, which returns only after its own report has been answered.
  if (--handler_depth_ == 0) CloseIfDue();
}

int TForm1::Scaled(int design) const {
  return qRound(design * scale_);
}

void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  // This must come before any Scaled call; at 120 logical dpi the scale is 1 and design pixels are
  // used as they are.
  scale_ = logicalDpiY() / kDesignDpi;

  setWindowTitle(vandelor::app::WindowCaption());
  // No maximize button is offered, in keeping with the fixed size set below.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(Scaled(kClientWidth), Scaled(kClientHeight));
  move(Scaled(kFormLeft), Scaled(kFormTop));

  QFont form_font = QApplication::font();
  form_font.setStyleHint(QFont::SansSerif);
  form_font.setPixelSize(Scaled(kFontPixels));
  setFont(form_font);

  auto place = [this](QWidget* control, const char* name, int left, int top, int width,
                      int height) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(Scaled(left), Scaled(top), Scaled(width), Scaled(height));
  };
  // Labels size themselves to their caption, so a wider font than the design's never clips.
  auto label = [this](const char* name, const char* caption, int left, int top) {
    auto* control = new QLabel(QString::fromLatin1(caption), this);
    control->setObjectName(QString::fromLatin1(name));
    control->move(Scaled(left), Scaled(top));
    control->adjustSize();
    return control;
  };
  // Edits are 21 design pixels tall, and the cursor goes to 0 so a long default text shows its
  // start.
  auto edit = [this, &place](const char* name, const char* text, int left, int top, int width) {
    auto* control = new QLineEdit(QString::fromLatin1(text), this);
    place(control, name, left, top, width, 21);
    control->setCursorPosition(0);
    return control;
  };
  auto button = [this, &place](const char* name, const char* caption, int left, int top,
                               int width) {
    auto* control = new QPushButton(QString::fromLatin1(caption), this);
    place(control, name, left, top, width, 31);
    // A focused button clicks on Return and Enter too, as Space does.
    control->setAutoDefault(true);
    return control;
  };

  IP = label("IP", "IP", 10, 59);
  Label1 = label("Label1", "Initiator IQN", 10, 158);
  Label2 = label("Label2", "Disk Image", 10, 108);
  Label3 = label("Label3", "Target IQN", 10, 10);
  Label4 = label("Label4", "Debug", 423, 10);
  Label5 = label("Label5", "Capacity", 187, 158);
  Label6 = label("Label6", "Size", 364, 108);
  Button1 = button("Button1", "...", 482, 118, 41);
  txtinitiator = edit("txtinitiator", "iqn1234", 10, 187, 464);
  txtip = edit("txtip", "", 10, 79, 464);

  Memo1 = new QPlainTextEdit(this);
  place(Memo1, "Memo1", 10, 266, 464, 188);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setTabChangesFocus(true);
  Memo1->setPlainText(QString());

  btnstart = button("btnstart", "Start", 10, 226, 218);
  txtfile = edit("txtfile", "", 10, 128, 346);
  btnstop = button("btnstop", "Stop", 256, 226, 218);
  // Stop starts disabled; SetRunningButtons later enables exactly one of Start and Stop.
  btnstop->setEnabled(false);

  txttarget = edit("txttarget", "vandelor", 10, 30, 474);
  txttarget->setReadOnly(true);
  // The read-only target box is shaded by painting its base in the palette's Midlight colour.
  QPalette shaded = txttarget->palette();
  shaded.setColor(QPalette::Base, shaded.color(QPalette::Midlight));
  txttarget->setPalette(shaded);

  txtdebug = edit("txtdebug", "1", 492, 30, 41);
  txtcapacity = edit("txtcapacity", "", 246, 158, 110);
  txtsize = edit("txtsize", "", 364, 128, 110);
  // These stay hidden, yet the chooser still fills txtcapacity and SaveConfig saves it.
  Label5->hide();
  txtcapacity->hide();

  QWidget* const tab_order[] = {Button1, txtinitiator, txtip,    Memo1,       btnstart, txtfile,
                                btnstop, txttarget,    txtdebug, txtcapacity, txtsize};
  // Each control is chained to the next: eleven controls give ten setTabOrder calls, from Button1
  // to txtsize.
  for (std::size_t i = 1; i < std::size(tab_order); ++i) {
    setTabOrder(tab_order[i - 1], tab_order[i]);
  }

  // Only these two boxes go through eventFilter; turning off drops keeps dragged text away from
  // them.
  for (QLineEdit* box : {txtdebug, txtcapacity}) {
    box->installEventFilter(this);
    box->setAcceptDrops(false);
  }
  connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(); }); });
  connect(btnstart, &QPushButton::clicked, this,
          [this] { RunHandler([this] { btnstartClick(); }); });
  connect(btnstop, &QPushButton::clicked, this, [this] { RunHandler([this] { btnstopClick(); }); });

  Button1->setFocus();
}

// Machine defaults come first so that a config file, when present, overrides them; with no file
// they remain.
void TForm1::FormCreate() {
  txtip->setText(QString::fromStdString(services_.local_address()));
  // A computer name "lab7" gives "iqn-lab7".
  txtinitiator->setText(QStringLiteral("iqn-") + QString::fromStdString(services_.computer_name()));
  const QString path = ConfigPath();
  if (services_.files->FileExists(path.toStdString())) LoadConfig(path);
}

// No separator is added, so application_directory is expected to end with one.
QString TForm1::ConfigPath() const {
  return QString::fromStdString(services_.application_directory) + QStringLiteral("config.xml");
}

void TForm1::txtdebugKeyPress(QChar& key) {
  // A refused character becomes QChar(), the null character that eventFilter tests for.
  if (!IsNumericText(QString(key))) key = QChar();
}

void TForm1::txtcapacityKeyPress(QChar& key) {
  if (!IsNumericText(QString(key))) key = QChar();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Events for every other watched object go to the base class untouched.
  if (watched != txtdebug && watched != txtcapacity) return QWidget::eventFilter(watched, event);
  // Text dropped on the box, or pasted from the X11 selection with the middle button, would
  // reach it past the filter; only the context menu's paste is let through unfiltered.
  switch (event->type()) {
    case QEvent::DragEnter:
      // Ignoring the drag refuses it, and returning true keeps the box from handling it.
      static_cast<QDragEnterEvent*>(event)->ignore();
      return true;
    case QEvent::DragMove:
      static_cast<QDragMoveEvent*>(event)->ignore();
      return true;
    case QEvent::Drop:
      static_cast<QDropEvent*>(event)->ignore();
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      // Only the middle button is consumed; left and right clicks still reach the box, so its
      // context menu works.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) return true;
      break;
    default:
      break;
  }
  QString typed;
  if (event->type() == QEvent::KeyPress) {
    typed = TypedText(*static_cast<QKeyEvent*>(event));
  } else if (event->type() == QEvent::InputMethod) {
    typed = static_cast<QInputMethodEvent*>(event)->commitString();
  }
  // One refused character drops the whole event, so committing "12a" to txtdebug inserts nothing.
  // Empty text skips the loop.
  for (const QChar c : typed) {
    QChar key = c;
    if (watched == txtdebug) {
      txtdebugKeyPress(key);
    } else {
      txtcapacityKeyPress(key);
    }
    if (key.isNull()) return true;
  }
  return QWidget::eventFilter(watched, event);
}

bool TForm1::SaveConfig(const QString& path) {
  // All seven boxes are saved, including the hidden capacity and the read-only target.
  vandelor::config::Fields fields;
  fields.debug = txtdebug->text().toStdString();
  fields.target = txttarget->text().toStdString();
  fields.ip = txtip->text().toStdString();
  fields.initiator = txtinitiator->text().toStdString();
  fields.file = txtfile->text().toStdString();
  fields.capacity = txtcapacity->text().toStdString();
  fields.size = txtsize->text().toStdString();
  const vandelor::config::SaveResult result =
      vandelor::config::SaveConfig(path.toStdString(), fields, services_.clock, *services_.files);
  if (!result.written) services_.message_boxes->Show(QString::fromStdString(result.message));
  return result.written;
}

void TForm1::LoadConfig(const QString& path) {
  vandelor::config::LoadedFields loaded;
  // A box changes only when the file held its value; txttarget is not among these and keeps its
  // built-in text.
  auto apply = [&loaded](QLineEdit* box, const std::optional<std::string>& value) {
    if (value) box->setText(QString::fromStdString(*value));
  };
  auto apply_all = [&] {
    apply(txtdebug, loaded.debug);
    apply(txtip, loaded.ip);
    apply(txtinitiator, loaded.initiator);
    apply(txtfile, loaded.file);
    apply(txtcapacity, loaded.capacity);
    apply(txtsize, loaded.size);
  };
  try {
    vandelor::config::LoadConfig(path.toStdString(), loaded);
  } catch (...) {
    // LoadConfig fills loaded while it reads, so applying here sets the fields read before the
    // error.
    apply_all();
    throw;
  }
  apply_all();
}
