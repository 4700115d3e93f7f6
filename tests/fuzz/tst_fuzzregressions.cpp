// Every input that once made the fuzzers find a fault, read again by the reader, played by
// the real device on the manual clock, from its start and from inside it, and its words laid
// out by the lyrics view.
#include "lyricscheck.h"
#include "lyricsview.h"
#include "mmc.h"
#include "smf.h"
#include "songcheck.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

class TstFuzzRegressions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void reader_data();
    void reader();
    void device_data();
    void device();
    void words_data();
    void words();

private:
    void inputs();
    static std::optional<smf::Song> read(const QByteArray& path, size_t* size = nullptr);
};

void TstFuzzRegressions::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("QUAVORIN_FUZZ_REGRESSIONS"),
             "QUAVORIN_FUZZ_REGRESSIONS names the folder of the inputs");
}

void TstFuzzRegressions::inputs()
{
    QTest::addColumn<QByteArray>("path");
    const QDir dir(qEnvironmentVariable("QUAVORIN_FUZZ_REGRESSIONS"));
    QVERIFY2(dir.exists(), "the folder of the regression inputs is missing");
    const QStringList names = dir.entryList(QDir::Files, QDir::Name);
    if (names.isEmpty())
        QSKIP("no regression inputs");
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << QFile::encodeName(dir.filePath(name));
}

std::optional<smf::Song> TstFuzzRegressions::read(const QByteArray& path, size_t* size)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (size)
        *size = size_t(bytes.size());
    return smf::parse({reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())});
}

void TstFuzzRegressions::reader_data()
{
    inputs();
}

void TstFuzzRegressions::reader()
{
    QFETCH(QByteArray, path);
    size_t size = 0;
    const std::optional<smf::Song> song = read(path, &size);
    if (!song)
        return; // refusing the file is a fine outcome; only a fault is not
    QCOMPARE(songFault(*song, size), std::string());
    QCOMPARE(trackFault(*Track::prepare(*song, 44100)), std::string());
}

void TstFuzzRegressions::device_data()
{
    inputs();
}

void TstFuzzRegressions::device()
{
    QFETCH(QByteArray, path);
    Mmc mmc({Mmc::Output::Manual, QStringLiteral("none"), true, QStringLiteral("none")});
    QVERIFY(mmc.waitUntilReady(10000));
    mmc.setTimeFormat(0);
    mmc.setFileName(path);
    mmc.setCommand("Open");
    const int step = mmc.sampleRate() / 100;
    for (const double at : {0.0, 0.5, 1.0}) {
        mmc.setFrom(qint32(mmc.Length() * at));
        mmc.setCommand("Play");
        for (int i = 0; i < 10; ++i) {
            mmc.advance(step);
            QVERIFY(mmc.Position() >= 0 && mmc.Position() <= mmc.Length());
        }
    }
    mmc.setCommand("Close");
    QCOMPARE(mmc.Mode(), Mmc::ModeNotOpen);
}

void TstFuzzRegressions::words_data()
{
    inputs();
}

// In the narrowest view at the largest text, and every line at once, as the End key asks.
void TstFuzzRegressions::words()
{
    QFETCH(QByteArray, path);
    const std::optional<smf::Song> song = read(path);
    if (!song)
        return;
    const auto lyrics = std::make_shared<const Lyrics>(Lyrics::fromSong(*song));
    QCOMPARE(lyricsFault(*lyrics), std::string());
    LyricsView view;
    view.resize(view.minimumSize());
    view.setScale(LyricsView::MaxScale);
    view.setLyrics(lyrics);
    view.show();
    QTest::keyClick(&view, Qt::Key_End);
    view.setSung(int(lyrics->syllables().size()) - 1);
    QVERIFY(!view.wordsText().isEmpty());
}

QTEST_MAIN(TstFuzzRegressions)
#include "tst_fuzzregressions.moc"
