// The window's colours, one name each.
#pragma once

#include <QColor>

namespace quillet::control::colours {

inline const QColor kWindowBack(0x14, 0x14, 0x14);
inline const QColor kCardBack(0x1E, 0x1E, 0x1E);
inline const QColor kBoxBack(0x27, 0x27, 0x27);
inline const QColor kBlack(0x00, 0x00, 0x00);
inline const QColor kWhite(0xFF, 0xFF, 0xFF);
inline const QColor kBlue(0x3D, 0x9D, 0xFF);
// Buttons.
inline const QColor kButtonFace(0x3A, 0x3A, 0x3A);
inline const QColor kButtonFaceDisabled(0x2A, 0x2A, 0x2A);
inline const QColor kStopFace(0xC8, 0x32, 0x32);
inline const QColor kStopFaceDisabled(0x40, 0x25, 0x25);
// Texts: grey is the default, green good news, red trouble, yellow a warning.
inline const QColor kGrey(0xA0, 0xA0, 0xA0);
inline const QColor kGreen(0x50, 0xDC, 0x78);
inline const QColor kRed(0xFF, 0x40, 0x40);
inline const QColor kYellow(0xF0, 0xC0, 0x00);
// The status line.
inline const QColor kStoppedColor(0xE0, 0x60, 0x60);
inline const QColor kRunningColor(0x60, 0xE0, 0x60);

}  // namespace quillet::control::colours
