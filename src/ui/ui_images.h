// Pictures of the interface, drawn in code: the two tray icons and the strip of
// ten 16 x 16 menu images.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace pellix {

constexpr int TrayIconRunning = 0;
constexpr int TrayIconStopped = 1;
constexpr int TrayIconLineDown = 2;

// A cash register with a lamp: green for icon 0 (running), red for icon 1
// (stopped), amber with an exclamation mark for icon 2 (running, but the
// line is lost). Sizes 16, 22, 24, 32, 48 and 64 pixels.
QIcon TrayIconImage(int index);
// One size of it.
QPixmap TrayIconPixmap(int index, int size);

constexpr int PopupImageCount = 10;
constexpr int PopupImageSize = 16;

// The whole strip (160 x 16), cell i at x = 16 * i.
QPixmap PopupImg();
// Cell 0..9 of the strip; a null pixmap for any other cell.
QPixmap PopupImage(int cell);

} // namespace pellix
