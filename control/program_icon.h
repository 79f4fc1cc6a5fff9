// The program's icon: a flatbed scanner with a sheet on its glass and the scan light.
#pragma once

#include <QIcon>

namespace quillet::control {

// Drawn at the usual icon sizes; the same picture as quillet-control.svg of the desktop entry.
QIcon ProgramIcon();

}  // namespace quillet::control
