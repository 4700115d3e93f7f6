/*
 * Checks how a position within a length becomes a percent caption and a bar value. Each data
 * function fills a table, and the test of the same name runs once per row. The caption is cut to
 * one decimal, padded to two whole digits and written with the locale's separator, while the bar
 * value keeps its fraction on a scale of 0 to 1000.
 */
#include "progress.h"

#include <QTest>

class TstProgress : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void caption_data();
    void caption();
    void bar_data();
    void bar();
};

void TstProgress::caption_data()
{
    QTest::addColumn<qint32>("position");
    QTest::addColumn<qint32>("length");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    QTest::newRow("start") << 0 << 1000 << "C"
                           << "00.0 %";
    QTest::newRow("one fortieth") << 25 << 1000 << "C"
                                  << "02.5 %";
    QTest::newRow("one third") << 1 << 3 << "C"
                               << "33.3 %";
    QTest::newRow("two thirds truncated") << 2 << 3 << "C"
                                          << "66.6 %";
    QTest::newRow("end") << 1000 << 1000 << "C"
                         << "100.0 %";
    // 99.999 % must not round up: 100.0 % is expected only at the very end.
    QTest::newRow("just under the end") << 99999 << 100000 << "C"
                                        << "99.9 %";
    QTest::newRow("comma separator") << 25 << 1000 << "de_DE"
                                     << "02,5 %";
    QTest::newRow("comma, two digits") << 2 << 3 << "fr_FR"
                                       << "66,6 %";
    // A zero length must give zero, not a division by zero.
    QTest::newRow("zero length") << 0 << 0 << "C"
                                 << "00.0 %";
    // Scaling this position by 1000 gives about 2.1e12, far beyond qint32, so the arithmetic needs
    // a wider type.
    QTest::newRow("long track") << 2147483000 << 2147483647 << "C"
                                << "99.9 %";
}

void TstProgress::caption()
{
    QFETCH(qint32, position);
    QFETCH(qint32, length);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(PercentCaption(position, length, QLocale(locale)), expected);
}

void TstProgress::bar_data()
{
    QTest::addColumn<qint32>("position");
    QTest::addColumn<qint32>("length");
    QTest::addColumn<double>("expected");

    QTest::newRow("two thirds, unrounded") << 2 << 3 << 2000.0 / 3.0;
    QTest::newRow("end") << 500 << 500 << 1000.0;
    QTest::newRow("zero length") << 0 << 0 << 0.0;
}

void TstProgress::bar()
{
    QFETCH(qint32, position);
    QFETCH(qint32, length);
    QFETCH(double, expected);
    QCOMPARE(BarValue(position, length), expected);
}

QTEST_GUILESS_MAIN(TstProgress)
#include "tst_progress.moc"
