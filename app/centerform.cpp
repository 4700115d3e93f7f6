#include "centerform.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <limits>

qint16 CenterOffset(qint64 screenTwips, qint64 windowTwips)
{
    const qint64 difference = screenTwips - windowTwips;
    qint64 offset = difference / 2; // toward zero
    if (difference % 2 != 0 && offset % 2 != 0) {
        offset += difference > 0 ? 1 : -1; // the half goes to the even neighbour
    }
    if (offset < 0) {
        return 0;
    }
    return static_cast<qint16>(std::min<qint64>(offset, std::numeric_limits<qint16>::max()));
}

void CenterForm(QWidget& form)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    const double twipsPerPixel = 1440.0 / screen->logicalDotsPerInch();
    const auto twips = [twipsPerPixel](int pixels) {
        return static_cast<qint64>(std::llround(pixels * twipsPerPixel));
    };
    const auto pixels = [twipsPerPixel](qint16 twips) {
        return static_cast<int>(std::lround(twips / twipsPerPixel));
    };

    const QRect area = screen->geometry();
    const QSize outer = form.frameGeometry().size();
    const qint16 left = CenterOffset(twips(area.width()), twips(outer.width()));
    const qint16 top = CenterOffset(twips(area.height()), twips(outer.height()));
    form.move(area.x() + pixels(left), area.y() + pixels(top));
}
