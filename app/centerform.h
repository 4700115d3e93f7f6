#pragma once

#include <QtGlobal>

class QWidget;

// One centring offset in twips: half of (screen - window), a half going to the even
// neighbour, at least 0, and held in 16 bits. Beyond 32767 it stays at 32767: the window
// then lies right or below of centre, on a screen more than 65534 twips (4369 pixels at
// 96 dpi) larger than the window, rather than the offset wrapping round.
qint16 CenterOffset(qint64 screenTwips, qint64 windowTwips);

// Moves `form` so that its outer frame lies in the middle of the primary screen. The
// frame counts as far as the platform knows it; before the window manager has framed a
// window that is only the client area.
void CenterForm(QWidget& form);
