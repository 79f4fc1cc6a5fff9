#include "control/controls.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOption>
#include <utility>

namespace quillet::control {

namespace {

std::function<void(const QString&)>& MessageBoxHandler() {
  static std::function<void(const QString&)> handler;
  return handler;
}

// While TEdit::SetText assigns, the error a handler of the change raised, for SetText to raise.
struct Assignment {
  std::exception_ptr error;
};
Assignment*& CurrentAssignment() {
  static Assignment* current = nullptr;
  return current;
}

// Fills the rounded outline antialiased, so that its edges blend into what lies beneath.
void PaintFace(QWidget* widget, const QColor& color, int corner) {
  QPainter painter(widget);
  if (corner <= 0) {
    painter.fillRect(widget->rect(), color);
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(RoundedOutline(widget->size(), corner), color);
}

// The edit boxes' panel: their base colour in their rounded outline, antialiased. Qt draws a line
// edit's panel as a plain rectangle.
class RoundedBoxStyle : public QProxyStyle {
 public:
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    const auto* edit = qobject_cast<const TEdit*>(widget);
    if (element != PE_PanelLineEdit || edit == nullptr) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(RoundedOutline(option->rect.size(), edit->CornerEllipse()),
                      option->palette.base());
    painter->restore();
  }
};

QStyle* EditStyle() {
  static QPointer<QStyle> style;
  if (style.isNull()) {
    style = new RoundedBoxStyle;
    style->setParent(qApp);  // goes with the application
  }
  return style.data();
}

}  // namespace

void RunHandler(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    if (Assignment* assignment = CurrentAssignment()) {
      if (!assignment->error) assignment->error = std::current_exception();
      return;
    }
    try {
      throw;
    } catch (const std::exception& e) {
      ShowMessage(QString::fromStdString(e.what()));
    } catch (...) {
      ShowMessage("Unknown error");
    }
  }
}

void RunHandler(const NotifyEvent& handler, QObject* sender) {
  if (handler) RunHandler([&] { handler(sender); });
}

QPainterPath RoundedOutline(const QSize& size, int r) {
  QPainterPath path;
  const QRectF box(0, 0, size.width(), size.height());
  if (r <= 0) {
    path.addRect(box);
  } else {
    path.addRoundedRect(box, r / 2.0, r / 2.0);
  }
  return path;
}

// --- TPanel ---

TPanel::TPanel(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_NoMousePropagation);
}

void TPanel::SetColor(const QColor& color) {
  color_ = color;
  update();
}

void TPanel::SetCornerEllipse(int r) {
  corner_ = r;
  update();
}

void TPanel::paintEvent(QPaintEvent*) { PaintFace(this, color_, corner_); }

// --- TButtonPanel ---

TButtonPanel::TButtonPanel(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_NoMousePropagation);
}

void TButtonPanel::SetColor(const QColor& color) {
  color_ = color;
  update();
}

void TButtonPanel::SetCornerEllipse(int r) {
  corner_ = r;
  update();
}

void TButtonPanel::paintEvent(QPaintEvent*) { PaintFace(this, color_, corner_); }

bool TButtonPanel::hitButton(const QPoint& pos) const {
  return RoundedOutline(size(), corner_).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

// --- TLabel ---

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
  // Its own text colour, also on a button (whose children would otherwise take the button-text
  // role).
  setForegroundRole(QPalette::WindowText);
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

// --- TLinkLabel ---

void TLinkLabel::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) pressed_ = true;
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const bool was_pressed = std::exchange(pressed_, false);
  if (was_pressed && isEnabled() && rect().contains(event->position().toPoint())) emit clicked();
}

// --- TEdit ---

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
  setFrame(false);
  setStyle(EditStyle());
}

void TEdit::SetText(const QString& text) {
  if (text == this->text()) return;
  Assignment assignment;
  Assignment* const outer = std::exchange(CurrentAssignment(), &assignment);
  setText(text);
  CurrentAssignment() = outer;
  if (assignment.error) std::rethrow_exception(assignment.error);
}

void TEdit::SetCornerEllipse(int r) {
  corner_ = r;
  update();
}

void TEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // By the time the old control hears of it, the new focus widget is already set; only a move
  // to another control of this window counts as leaving the box.
  QWidget* next = QApplication::focusWidget();
  if (next != nullptr && next != this && next->window() == window()) emit exited();
}

// --- TShape ---

TShape::TShape(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::SetPen(const QColor& color, int width) {
  pen_color_ = color;
  pen_width_ = width;
  update();
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(pen_color_);
  pen.setWidthF(pen_width_);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  painter.drawRoundedRect(box, corner_ / 2.0, corner_ / 2.0);
}

// --- The dark look ---

QString DarkStyleSheet() {
  // The window's own colours: cards #1E1E1E, boxes #272727, buttons #3A3A3A, text #FFFFFF and
  // #A0A0A0, the accent #3D9DFF.
  return QStringLiteral(
      "QDialog, QMessageBox { background: #1E1E1E; }"
      "QDialog QLabel, QMessageBox QLabel { color: #FFFFFF; background: transparent; }"
      "QPushButton { background: #3A3A3A; color: #FFFFFF; border: none; border-radius: 4px;"
      " padding: 6px 18px; min-width: 64px; }"
      "QPushButton:hover { background: #484848; }"
      "QPushButton:pressed { background: #2A2A2A; }"
      "QPushButton:disabled { background: #2A2A2A; color: #A0A0A0; }"
      "QPushButton:focus { outline: none; border: 1px solid #3D9DFF; }"
      "QListWidget { background: #272727; color: #FFFFFF; border: none; outline: none; }"
      "QListWidget::item { padding: 4px 6px; border: none; }"
      "QListWidget::item:selected { background: #3D9DFF; color: #FFFFFF; }"
      "QScrollBar:vertical { background: #272727; width: 12px; margin: 0; border: none; }"
      "QScrollBar::handle:vertical { background: #4A4A4A; min-height: 24px; margin: 2px;"
      " border-radius: 4px; }"
      "QScrollBar::handle:vertical:hover { background: #5A5A5A; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none;"
      " background: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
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
  box.setStyleSheet(DarkStyleSheet());
  // exec() runs a nested event loop, so the window's timer goes on ticking behind the box.
  box.exec();
}

void SetMessageBoxHandlerForTesting(std::function<void(const QString& text)> handler) {
  MessageBoxHandler() = std::move(handler);
}

}  // namespace quillet::control
