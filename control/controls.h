// The small widget classes the window is built from: flat panels that paint their own colour
// with rounded corners, panels that act as buttons, labels that size themselves to their text,
// links, edit boxes with an exit signal, the logo's rounded shape, and the dark message box.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>

namespace quillet::control {

// An event handler of the window: it gets the control that raised the event and ignores it.
using NotifyEvent = std::function<void(QObject* sender)>;

// Runs a handler's work as the application's message loop does: an error that escapes it ends
// the handler and is shown in a message box (the application's default error box). Inside
// TEdit::SetText the error goes on, after the assignment, to the code that assigned, as an
// assignment's would. Every slot of the window runs its work through it, so no error ever
// unwinds through Qt's frames.
void RunHandler(const std::function<void()>& work);
void RunHandler(const NotifyEvent& handler, QObject* sender);

// The outline of a rounded rectangle filling `size`, with a corner ellipse r wide and r high
// (a corner radius of r / 2): a square with r equal to its side is a circle.
QPainterPath RoundedOutline(const QSize& size, int r);

// A flat panel that paints its own colour, with rounded corners when it has a corner ellipse.
// A click on it, or on a child that does not take clicks itself, goes no further: what lies
// beneath a card never sees it.
class TPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TPanel(QWidget* parent = nullptr);
  void SetColor(const QColor& color);
  QColor Color() const { return color_; }
  // The corner ellipse of the rounded outline; 0 for square corners.
  void SetCornerEllipse(int r);
  int CornerEllipse() const { return corner_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  int corner_ = 0;
};

// A panel used as a button: it paints its face like a TPanel, and a click inside its rounded
// outline emits clicked(), once, unless it is disabled. Its label is a child that takes no clicks,
// so a click on the label is the button's. It never takes the keyboard focus.
class TButtonPanel : public QAbstractButton {
  Q_OBJECT

 public:
  explicit TButtonPanel(QWidget* parent = nullptr);
  void SetColor(const QColor& color);  // the face
  QColor Color() const { return color_; }
  void SetCornerEllipse(int r);
  int CornerEllipse() const { return corner_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  QColor color_;
  int corner_ = 0;
};

// A label that takes its parent's background. With AutoSize it sizes itself to its text
// whenever the text or font changes; otherwise it keeps its size. It takes no clicks: they go to
// the panel or button beneath.
class TLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TLabel(QWidget* parent = nullptr);
  void SetAutoSize(bool auto_size);
  void SetCaption(const QString& text);  // sets the text and, with AutoSize, the size
  void SetFontColor(const QColor& color);
  QColor FontColor() const { return font_color_; }

 protected:
  void changeEvent(QEvent* event) override;  // a new font resizes an AutoSize label

 private:
  void FitToText();

  bool auto_size_ = true;
  QColor font_color_;
};

// A label that is a link: a left click on it (pressed and released inside) emits clicked().
class TLinkLabel : public TLabel {
  Q_OBJECT

 public:
  using TLabel::TLabel;

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

// An edit box with rounded corners. Its textChanged signal comes once for every change of its
// text, whatever made it (typing, pasting, deleting, SetText); setting the text it already holds
// emits nothing. exited() comes when the box loses the keyboard focus to another control of the
// same window.
class TEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TEdit(QWidget* parent = nullptr);
  // Sets the text as the panel's own code does: an error of a handler of the change is raised
  // here, once the text is set.
  void SetText(const QString& text);
  void SetCornerEllipse(int r);
  int CornerEllipse() const { return corner_; }

 signals:
  void exited();

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int corner_ = 0;
};

// The logo's border: a rounded rectangle (1 px inset, corner ellipse 10 px), no fill.
class TShape : public QWidget {
  Q_OBJECT

 public:
  explicit TShape(QWidget* parent = nullptr);
  void SetPen(const QColor& color, int width);
  void SetCornerEllipse(int r) { corner_ = r; }
  QColor PenColor() const { return pen_color_; }
  int PenWidth() const { return pen_width_; }
  int CornerEllipse() const { return corner_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor pen_color_;
  int pen_width_ = 1;
  int corner_ = 10;
};

// The dark look of the widgets Qt draws itself on the dark window: scroll bars, message boxes,
// dialogs with their lists and buttons. A style sheet, so that it holds under any platform style.
QString DarkStyleSheet();

// A modal message box with the text and an OK button, dark like the window; returns when it is
// closed. Timers and other events go on being dispatched while it is open.
void ShowMessage(const QString& text);
// For tests: every message box is handed to `handler` instead of being shown (nullptr restores
// the real box).
void SetMessageBoxHandlerForTesting(std::function<void(const QString& text)> handler);

}  // namespace quillet::control
