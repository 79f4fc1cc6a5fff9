#include "control/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quillet::control {

namespace {

// Paints the icon into a square of `size` pixels, on a design grid of 64 × 64.
QPixmap PaintIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);
  painter.setPen(Qt::NoPen);

  // The sheet, standing up out of the lid.
  painter.setBrush(QColor(0xF2, 0xF2, 0xF2));
  painter.drawRoundedRect(QRectF(16, 4, 32, 34), 3, 3);
  painter.setBrush(QColor(0xA0, 0xA0, 0xA0));
  for (int row = 0; row < 4; ++row)
    painter.drawRect(QRectF(21, 11 + row * 6, 22 - (row % 2) * 8, 2.5));

  // The scanner's body.
  painter.setBrush(QColor(0x3D, 0x9D, 0xFF));
  painter.drawRoundedRect(QRectF(4, 30, 56, 26), 6, 6);
  // The glass, with the scan light across it.
  painter.setBrush(QColor(0x1E, 0x1E, 0x1E));
  painter.drawRoundedRect(QRectF(9, 35, 46, 10), 2.5, 2.5);
  painter.setBrush(QColor(0x50, 0xDC, 0x78));
  painter.drawRect(QRectF(9, 38.5, 46, 3));
  // The button.
  painter.setBrush(QColor(0xFF, 0xFF, 0xFF));
  painter.drawEllipse(QPointF(50, 50.5), 2.5, 2.5);
  painter.end();
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(PaintIcon(size));
  return icon;
}

}  // namespace quillet::control
