/*
 * Turns a position and a length into the caption's text and the bar's value, each guarding its own
 * division against a zero length.
 */
#include "progress.h"

#include <cmath>

QString PercentCaption(qint32 position, qint32 length, const QLocale& locale)
{
    double percent = 0.0;
    if (length != 0) {
        // 2 of 3 gives 666.67, floored to 666, then 66.6.
        percent = std::floor(double(position) / double(length) * 1000.0) / 10.0;
    }
    // "00.0": at least two digits before the separator, exactly one after it.
    QString text = locale.toString(percent, 'f', 1);
    const QChar separator = locale.decimalPoint().front();
    const qsizetype point = text.indexOf(separator);
    const qsizetype sign =
        text.startsWith(locale.negativeSign()) ? locale.negativeSign().size() : 0;
    // "5.0" has its separator at index 1, so a zero goes in after any minus sign: "05.0".
    if (point >= 0 && point - sign < 2) {
        text.insert(sign, locale.zeroDigit());
    }
    return text + QStringLiteral(" %");
}

double BarValue(qint32 position, qint32 length)
{
    if (length == 0) {
        return 0.0;
    }
    return double(position) / double(length) * 1000.0;
}
