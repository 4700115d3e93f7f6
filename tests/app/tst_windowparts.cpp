/*
 * Checks the calculating and painting pieces of the window one by one: the centring offset, the
 * clock's text, the gauge's value and pixels, a rate limit and the placing of anchored texts. A
 * slot ending in _data fills a table, and Qt Test runs the slot of the same name once for each
 * row. The columns are fetched by name and type, so a column renamed or retyped in one slot must
 * change in the other too. Times are passed in as numbers, so nothing here waits.
 */
#include "anchorlayout.h"
#include "centerform.h"
#include "clock.h"
#include "gauge.h"

#include <QImage>
#include <QTest>

#include <cmath>
#include <limits>

class TstWindowParts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void centerOffset_data();
    void centerOffset();
    void clockText_data();
    void clockText();
    void gaugeValue_data();
    void gaugeValue();
    void gaugeShowsAFractionExactly();
    void gaugeTellsScreenReadersOnceASecond_data();
    void gaugeTellsScreenReadersOnceASecond();
    void anchorFit_data();
    void anchorFit();
};

void TstWindowParts::centerOffset_data()
{
    QTest::addColumn<qint64>("screen");
    QTest::addColumn<qint64>("window");
    QTest::addColumn<int>("offset");

    QTest::newRow("even difference") << qint64(12000) << qint64(5400) << 3300;
    // Half of 93 is 46.5 and goes down to the even 46, while half of 95 is 47.5 and goes up to 48.
    // Rounding halves always up, or cutting them off, fails one of the two rows.
    QTest::newRow("93: half to even, down") << qint64(5493) << qint64(5400) << 46;
    QTest::newRow("95: half to even, up") << qint64(5495) << qint64(5400) << 48;
    QTest::newRow("1: half to 0") << qint64(5401) << qint64(5400) << 0;
    QTest::newRow("3: half to 2") << qint64(5403) << qint64(5400) << 2;
    QTest::newRow("same size") << qint64(5400) << qint64(5400) << 0;
    // Half the difference would be -700 here; a window larger than the screen starts at 0 instead.
    QTest::newRow("screen smaller") << qint64(4000) << qint64(5400) << 0;
    QTest::newRow("screen smaller by 1") << qint64(5399) << qint64(5400) << 0;
    QTest::newRow("largest 16-bit") << qint64(65534 + 5400) << qint64(5400) << 32767;
    // 65535 / 2 is 32767.5, which rounds to the even 32768, one more than 16 signed bits hold; the
    // offset stays at 32767.
    QTest::newRow("32767.5 rounds out of range") << qint64(65535 + 5400) << qint64(5400) << 32767;
    QTest::newRow("far out of range") << qint64(1000000) << qint64(5400) << 32767;
}

void TstWindowParts::centerOffset()
{
    QFETCH(qint64, screen);
    QFETCH(qint64, window);
    QFETCH(int, offset);
    QCOMPARE(int(CenterOffset(screen, window)), offset);
}

void TstWindowParts::clockText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");

    // 14:05:09 in each; the zone field and what wraps it are gone, seconds stay.
    QTest::newRow("C") << "C"
                       << "14:05:09";
    QTest::newRow("en_US, 12-hour") << "en_US"
                                    << "2:05:09 PM";
    QTest::newRow("de_DE") << "de_DE"
                           << "14:05:09";
    QTest::newRow("fr_FR") << "fr_FR"
                           << "14:05:09";
    QTest::newRow("fi_FI, dots") << "fi_FI"
                                 << "14.05.09";
    QTest::newRow("zh_CN, zone first") << "zh_CN"
                                       << "14:05:09";
    QTest::newRow("bg_BG, quoted suffix kept") << "bg_BG" << QString::fromUtf8("14:05:09 ч.");
    QTest::newRow("fa_IR, zone in brackets") << "fa_IR" << QString::fromUtf8("۱۴:۰۵:۰۹");
}

void TstWindowParts::clockText()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    // An afternoon hour tells 12-hour from 24-hour formats, and the one-digit minute and second
    // show whether their leading zeros survive.
    QCOMPARE(ClockText(QTime(14, 5, 9), QLocale(locale)), text);
}

void TstWindowParts::gaugeValue_data()
{
    QTest::addColumn<double>("set");
    QTest::addColumn<double>("value");

    QTest::newRow("0") << 0.0 << 0.0;
    QTest::newRow("fraction kept") << 666.6666 << 666.6666;
    QTest::newRow("1000") << 1000.0 << 1000.0;
    QTest::newRow("above the scale") << 1000.5 << 1000.0;
    QTest::newRow("below the scale") << -3.0 << 0.0;
    // NaN compares false with both ends of the scale, so a plain clamp can let it through; it has
    // to read as 0.
    QTest::newRow("NaN") << std::nan("") << 0.0;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 1000.0;
}

void TstWindowParts::gaugeValue()
{
    QFETCH(double, set);
    QFETCH(double, value);
    Gauge gauge;
    gauge.setValue(set);
    QCOMPARE(gauge.value(), value);
}

void TstWindowParts::gaugeShowsAFractionExactly()
{
    Gauge gauge;
    gauge.resize(313, 18);
    gauge.setValue(500.5); // 156.6565 of 313 pixels
    const QImage image = gauge.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb blue = qRgb(0, 0, 255);
    const QRgb grey = qRgb(192, 192, 192);
    for (int y : {0, 9, 17}) {
        QCOMPARE(image.pixel(0, y), blue);
        QCOMPARE(image.pixel(155, y), blue);
        QCOMPARE(image.pixel(157, y), grey);
        QCOMPARE(image.pixel(312, y), grey);
        // The column that the fill ends in: two thirds blue.
        const QColor edge = image.pixelColor(156, y);
        // With 0.6565 of the column covered, red is about 192 * 0.3435 = 66 and blue about 255 *
        // 0.6565 + 66 = 233. The bounds leave room for the rounding of the blend.
        QVERIFY2(edge.blue() > 192 && edge.red() > 40 && edge.red() < 90, qPrintable(edge.name()));
    }
}

void TstWindowParts::gaugeTellsScreenReadersOnceASecond_data()
{
    // Times of the bar's changes (ms) and which of them a screen reader is told of.
    QTest::addColumn<QList<qint64>>("changes");
    QTest::addColumn<QList<bool>>("told");
    // The second counts from the last change told: 1999 is 999 ms after 1000 and is dropped, 2000
    // is exactly 1000 ms after it and passes.
    QTest::newRow("every 50 ms, as the reports come")
        << QList<qint64>{0, 50, 100, 950, 1000, 1050, 1999, 2000}
        << QList<bool>{true, false, false, false, true, false, false, true};
    QTest::newRow("a pause longer than a second")
        << QList<qint64>{10, 5000, 5001, 6001} << QList<bool>{true, true, false, true};
    QTest::newRow("first change late") << QList<qint64>{12345} << QList<bool>{true};
}

void TstWindowParts::gaugeTellsScreenReadersOnceASecond()
{
    QFETCH(QList<qint64>, changes);
    QFETCH(QList<bool>, told);
    // One limit serves the whole row, as each answer depends on the changes allowed before it.
    RateLimit limit(1000);
    QList<bool> allowed;
    for (qint64 t : changes) {
        allowed << limit.allow(t);
    }
    QCOMPARE(allowed, told);
}

void TstWindowParts::anchorFit_data()
{
    QTest::addColumn<int>("edge");
    QTest::addColumn<QRect>("design");
    QTest::addColumn<QSize>("text");
    QTest::addColumn<QRect>("place");

    const QRect debut(16, 240, 5, 13);
    const QRect enCours(167, 240, 7, 13);
    const QRect fin(323, 240, 5, 13);
    QTest::newRow("empty keeps the design") << int(AnchorLayout::Right) << fin << QSize() << fin;
    QTest::newRow("left edge kept")
        << int(AnchorLayout::Left) << debut << QSize(19, 12) << QRect(16, 240, 19, 12);
    // The design's right edge is 323 + 5 = 328, so a text 31 wide starts at 328 - 31 = 297.
    QTest::newRow("right edge kept")
        << int(AnchorLayout::Right) << fin << QSize(31, 12) << QRect(297, 240, 31, 12);
    QTest::newRow("centre, odd width")
        << int(AnchorLayout::Centre) << enCours << QSize(37, 12) << QRect(152, 240, 37, 12);
    // (7 - 36) / 2 is -14.5 and goes down to -15: 167 - 15 = 152, with 15 pixels out on the left
    // and 14 on the right.
    QTest::newRow("centre, even width: half to the left")
        << int(AnchorLayout::Centre) << enCours << QSize(36, 12) << QRect(152, 240, 36, 12);
    // (4 - 11) / 2 is -3.5 and goes down to -4. Integer division would cut it to -3, and the place
    // is not held at 0.
    QTest::newRow("centre past the left edge")
        << int(AnchorLayout::Centre) << QRect(0, 0, 4, 13) << QSize(11, 12) << QRect(-4, 0, 11, 12);
}

void TstWindowParts::anchorFit()
{
    QFETCH(int, edge);
    QFETCH(QRect, design);
    QFETCH(QSize, text);
    QFETCH(QRect, place);
    QCOMPARE(AnchorLayout::fit(AnchorLayout::Edge(edge), design, text), place);
}

QTEST_MAIN(TstWindowParts)
#include "tst_windowparts.moc"
