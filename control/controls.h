// The small component classes the window is built from: panels and labels that act as buttons,
// edit boxes with change and exit events, the logo's rounded shape, and the message box.
#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>

namespace quillet::control {

// An event handler of the window: it gets the control that raised the event and ignores it.
using NotifyEvent = std::function<void(QObject* sender)>;

// Runs an event handler as the application's message loop does: an error that escapes it ends
// the handler and is shown in a message box (the application's default error box). Every event
// of the window goes through it, so no error ever unwinds through Qt's frames.
void RunHandler(const NotifyEvent& handler, QObject* sender);

// A flat panel that paints its own background colour. A click (press and release inside) runs
// OnClick once, unless the panel is disabled; it never takes the keyboard focus.
class TPanel : public QFrame {
 public:
  explicit TPanel(QWidget* parent);
  void SetColor(const QColor& color);  // the face
  QColor Color() const { return color_; }
  NotifyEvent OnClick;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  bool pressed_ = false;
};

// A label that takes its parent panel's background. With AutoSize it sizes itself to its text
// whenever the text or font changes; otherwise it keeps its size. A click runs OnClick once,
// unless the label or its parent panel is disabled.
class TLabel : public QLabel {
 public:
  explicit TLabel(QWidget* parent);
  void SetAutoSize(bool auto_size);
  void SetCaption(const QString& text);  // sets the text and, with AutoSize, the size
  void SetFontColor(const QColor& color);
  QColor FontColor() const { return font_color_; }
  NotifyEvent OnClick;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;  // a new font resizes an AutoSize label

 private:
  void FitToText();

  bool auto_size_ = true;
  bool pressed_ = false;
  QColor font_color_;
};

// An edit box. OnChange runs once for every change of its text, whatever made it (typing,
// pasting, deleting, SetText); setting the text it already holds runs nothing. OnExit runs when
// the box loses the keyboard focus to another control of the same window. An error of OnChange
// during SetText goes on to the code that called SetText, as an assignment's would.
class TEdit : public QLineEdit {
 public:
  explicit TEdit(QWidget* parent);
  void SetText(const QString& text);
  NotifyEvent OnChange;
  NotifyEvent OnExit;

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool assigning_ = false;           // inside SetText
  std::exception_ptr change_error_;  // what OnChange raised during SetText
};

// The logo's border: a rounded rectangle (1 px inset, corner ellipse 10 px), no fill.
class TShape : public QWidget {
 public:
  explicit TShape(QWidget* parent);
  QColor pen_color;
  int pen_width = 1;
  int corner = 10;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A modal message box with the text and an OK button; returns when it is closed. Timers and
// other events go on being dispatched while it is open.
void ShowMessage(const QString& text);
// For tests: every message box is handed to `handler` instead of being shown (nullptr restores
// the real box).
void SetMessageBoxHandlerForTesting(std::function<void(const QString& text)> handler);

}  // namespace quillet::control
