#include "control/controls.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <utility>

namespace quillet::control {

namespace {

std::function<void(const QString&)>& MessageBoxHandler() {
  static std::function<void(const QString&)> handler;
  return handler;
}

}  // namespace

void RunHandler(const NotifyEvent& handler, QObject* sender) {
  if (!handler) return;
  try {
    handler(sender);
  } catch (const std::exception& e) {
    ShowMessage(QString::fromStdString(e.what()));
  }
}

// --- TPanel ---

TPanel::TPanel(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
}

void TPanel::SetColor(const QColor& color) {
  color_ = color;
  update();
}

void TPanel::mousePressEvent(QMouseEvent* event) {
  // Accepted even without a handler, so that a click on a card never reaches what lies beneath.
  event->accept();
  if (event->button() == Qt::LeftButton) pressed_ = true;
}

void TPanel::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const bool was_pressed = std::exchange(pressed_, false);
  if (was_pressed && isEnabled() && rect().contains(event->position().toPoint()) && OnClick) {
    RunHandler(OnClick, this);
  }
}

void TPanel::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), color_);
}

// --- TLabel ---

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFocusPolicy(Qt::NoFocus);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TLabel::SetAutoSize(bool auto_size) {
  auto_size_ = auto_size;
  if (auto_size_) FitToText();
}

void TLabel::SetCaption(const QString& text) {
  setText(text);
  if (auto_size_) FitToText();
}

void TLabel::SetFontColor(const QColor& color) {
  font_color_ = color;
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  setPalette(palette);
}

void TLabel::FitToText() {
  // The width is the text's advance, as the system measures a line of text; a text of several
  // lines takes the widest line and a line height per line.
  const QFontMetrics metrics(font());
  const QString caption = text();
  if (caption.isEmpty()) {
    resize(0, metrics.height());
  } else if (!caption.contains('\n')) {
    resize(metrics.horizontalAdvance(caption), metrics.height());
  } else {
    resize(metrics.size(0, caption));
  }
}

void TLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange && auto_size_) FitToText();
}

void TLabel::mousePressEvent(QMouseEvent* event) {
  if (!OnClick) {
    // Without a handler of its own the click belongs to the panel beneath.
    event->ignore();
    return;
  }
  event->accept();
  if (event->button() == Qt::LeftButton) pressed_ = true;
}

void TLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (!OnClick) {
    event->ignore();
    return;
  }
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const bool was_pressed = std::exchange(pressed_, false);
  // isEnabled() is false too when the parent panel is disabled.
  if (was_pressed && isEnabled() && rect().contains(event->position().toPoint())) {
    RunHandler(OnClick, this);
  }
}

// --- TEdit ---

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
  QObject::connect(this, &QLineEdit::textChanged, this, [this](const QString&) {
    if (!OnChange) return;
    if (!assigning_) {
      RunHandler(OnChange, this);
      return;
    }
    // Kept until setText has returned, and raised there, outside Qt's frames.
    try {
      OnChange(this);
    } catch (...) {
      change_error_ = std::current_exception();
    }
  });
}

void TEdit::SetText(const QString& text) {
  if (text == this->text()) return;
  const bool outer = std::exchange(assigning_, true);
  setText(text);
  assigning_ = outer;
  if (change_error_) std::rethrow_exception(std::exchange(change_error_, nullptr));
}

void TEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // By the time the old control hears of it, the new focus widget is already set; only a move
  // to another control of this window counts as leaving the box.
  QWidget* next = QApplication::focusWidget();
  if (next != nullptr && next != this && next->window() == window() && OnExit) {
    RunHandler(OnExit, this);
  }
}

// --- TShape ---

TShape::TShape(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(pen_color);
  pen.setWidthF(pen_width);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  painter.drawRoundedRect(box, corner / 2.0, corner / 2.0);
}

// --- Message boxes ---

void ShowMessage(const QString& text) {
  if (MessageBoxHandler()) {
    MessageBoxHandler()(text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  // exec() runs a nested event loop, so the window's timer goes on ticking behind the box.
  box.exec();
}

void SetMessageBoxHandlerForTesting(std::function<void(const QString& text)> handler) {
  MessageBoxHandler() = std::move(handler);
}

}  // namespace quillet::control
