// Which encoding a name that is not UTF-8 is read in, from the setting and the locale given.
#include "names.h"

#include <QTest>

// Checks the two steps that turn a name's bytes into text: fallbackEncodings() makes an ordered
// list from the setting and the locale's charset, and decodeName() reads the name with that list.
// Both inputs are arguments, so the machine's own environment plays no part.
class TstNames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fallbackEncodings_data();
    void fallbackEncodings();
};

void TstNames::fallbackEncodings_data()
{
    QTest::addColumn<QByteArray>("setting"); // G_FILENAME_ENCODING
    QTest::addColumn<QByteArray>("locale");  // the locale's charset
    QTest::addColumn<QByteArrayList>("encodings");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");

    // A4 alone is not valid UTF-8. It is U+00A4 in windows-1252 but the euro sign in ISO-8859-15,
    // so the text shows which encoding was used.
    const QByteArray euro = "\xa4 5";
    QTest::newRow("UTF-8 locale, no setting")
        << QByteArray() << QByteArray("UTF-8") << QByteArrayList{"windows-1252"} << euro
        << QString::fromUtf16(u"\u00a4 5");
    QTest::newRow("the C locale's ASCII")
        << QByteArray() << QByteArray("ANSI_X3.4-1968") << QByteArrayList{"windows-1252"} << euro
        << QString::fromUtf16(u"\u00a4 5");
    QTest::newRow("a locale not UTF-8")
        << QByteArray() << QByteArray("ISO-8859-15")
        << QByteArrayList{"ISO-8859-15", "windows-1252"} << euro << QString::fromUtf16(u"\u20ac 5");
    // Once there is a setting, the locale's charset is no longer in the list unless @locale asks
    // for it.
    QTest::newRow("the setting before the locale")
        << QByteArray("KOI8-R") << QByteArray("ISO-8859-15")
        << QByteArrayList{"KOI8-R", "windows-1252"} << QByteArray("\xf1\xc4")
        << QString::fromUtf16(u"\u042f\u0434");
    // UTF-8 is dropped, @locale becomes ISO-8859-15 in its place, and windows-1252 is added at the
    // end.
    QTest::newRow("@locale in the setting, spaces, UTF-8 left out")
        << QByteArray(" UTF-8 , @locale,ISO-8859-2") << QByteArray("ISO-8859-15")
        << QByteArrayList{"ISO-8859-15", "ISO-8859-2", "windows-1252"} << euro
        << QString::fromUtf16(u"\u20ac 5");
    // The unknown name stays in the list; only decoding skips it.
    QTest::newRow("an encoding unknown here is passed over")
        << QByteArray("no-such-encoding") << QByteArray("UTF-8")
        << QByteArrayList{"no-such-encoding", "windows-1252"} << euro
        << QString::fromUtf16(u"\u00a4 5");
    QTest::newRow("valid UTF-8 stays UTF-8, BOM and all")
        << QByteArray("ISO-8859-15") << QByteArray("UTF-8")
        << QByteArrayList{"ISO-8859-15", "windows-1252"} << QByteArray("\xef\xbb\xbf\xc3\xa9")
        << QString(QChar(0xfeff)) + QChar(0xe9);
    // ED A0 80 would be U+D800, which UTF-8 forbids, so each byte is read by itself in
    // windows-1252.
    QTest::newRow("a surrogate in UTF-8 form is not UTF-8")
        << QByteArray() << QByteArray("UTF-8") << QByteArrayList{"windows-1252"}
        << QByteArray("\xed\xa0\x80") << QString::fromUtf16(u"\u00ed\u00a0\u20ac");
}

void TstNames::fallbackEncodings()
{
    QFETCH(QByteArray, setting);
    QFETCH(QByteArray, locale);
    QFETCH(QByteArrayList, encodings);
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    QCOMPARE(browser::fallbackEncodings(setting, locale), encodings);
    QCOMPARE(browser::decodeName(name, encodings), shown);
}

QTEST_GUILESS_MAIN(TstNames)
#include "tst_names.moc"
