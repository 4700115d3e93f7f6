/*
 * Writes the time in the locale's long format with the time zone cut out, and tells how long until
 * the text changes.
 */
#include "clock.h"

namespace {

// Spacing and brackets around a time zone field go with it: "HH:mm:ss t", "t HH:mm:ss",
// "H:mm:ss (t)".
bool wrapsZone(QChar c)
{
    return c.isSpace() || c == u'(' || c == u')' || c == u'[' || c == u']';
}

} // namespace

QString TimePattern(const QLocale& locale)
{
    const QString pattern = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        // Letters between quotes are literal text, so a quoted t is kept.
        if (c == u'\'') {
            quoted = !quoted;
        }
        if (quoted || c != u't') {
            out += c;
            ++i;
            continue;
        }
        bool spaced = false;
        while (!out.isEmpty() && wrapsZone(out.back())) {
            spaced = true;
            out.chop(1);
        }
        while (i < pattern.size() && pattern[i] == u't') {
            ++i;
        }
        while (i < pattern.size() && wrapsZone(pattern[i])) {
            spaced = true;
            ++i;
        }
        // One space goes back only between two remaining parts: "h:mm t AP" becomes "h:mm AP",
        // "HH:mm t" just "HH:mm".
        if (spaced && !out.isEmpty() && i < pattern.size()) {
            out += u' ';
        }
    }
    return out;
}

QString ClockText(const QTime& time, const QLocale& locale)
{
    return locale.toString(time, TimePattern(locale));
}

int MsecsToNextSecond(const QTime& time)
{
    // A valid time gives 1 to 1000, never 0: at .250 it is 750.
    return 1000 - time.msec();
}
