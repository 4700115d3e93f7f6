#pragma once

#include <QtGlobal>

class QWidget;

// One centring offset in twips: half of (screen - window), a half going to the even
// neighbour, at least 0, and held in 16 bits. Beyond 32767 it stays at 32767: the window
// then lies right or below of centre, on a screen more than 65534 twips (4369 pixels at
// 96 dpi) larger than the window, rather than the offset wrapping round.
qint16 CenterOffset(qint64 screenTwips, qint64 windowTwips);

// Moves `form` so that its outer frame, title bar and borders included, lies in the middle of
// the primary screen. Before the window is first shown, the X window manager is asked for the
// frame it will draw (within 200 ms); without a window manager the frame is the client area.
void CenterForm(QWidget& form);
