#pragma once

#include <QLocale>
#include <QString>

// The progress display of the playing track: the percentage caption and the bar's value
// on its scale of 0 to 1000.

// Whole part of position / length x 1000, divided by 10, as "00.0 %" with the locale's
// decimal separator: truncated, not rounded. A length of 0 shows "00.0 %".
QString PercentCaption(qint32 position, qint32 length, const QLocale& locale);

// position / length x 1000 with its fraction; 0 for a length of 0.
double BarValue(qint32 position, qint32 length);
