#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

// The locale's long time pattern without its time zone field: hours, minutes and seconds
// as the locale writes them ("h:mm:ss AP" in en_US, "HH:mm:ss" in de_DE).
QString TimePattern(const QLocale& locale);

// The clock's text for `time`.
QString ClockText(const QTime& time, const QLocale& locale);

// Milliseconds from `time` to the next whole second of the wall clock (1000 on the second).
int MsecsToNextSecond(const QTime& time);
