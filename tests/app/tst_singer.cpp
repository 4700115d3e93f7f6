// The singer's key and tempo as a person meets them: the controls of the Lyrics window from the
// keyboard and a screen reader, and each song's choice kept between runs by the song's content.
#include "frmmain.h"
#include "lyricswindow.h"
#include "midiwriter.h"
#include "mmc.h"
#include "singercontrols.h"
#include "singermemory.h"
#include "trackwords.h"

#include <QAccessible>
#include <QApplication>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

struct Press
{
    int key;
    int modifiers = Qt::NoModifier;
};

} // namespace

Q_DECLARE_METATYPE(QList<Press>)

class TstSinger : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }
    static void open(Mmc& mmc, const QString& path)
    {
        mmc.setFileName(QFile::encodeName(path));
        mmc.setCommand("Open");
    }

    // The small General MIDI SoundFont copied to `name`, so that it can be changed on disk;
    // empty when it is not installed.
    QString copySoundFont(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        QFile::remove(path);
        return QFile::copy(QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2"), path) ? path
                                                                                       : QString();
    }

    // The main window on the manual clock with `soundFont`, its Lyrics window active, and a
    // piano playing key 60 every 5 ms in the song's own key: a key a few semitones away waits
    // for its zones.
    struct Singing
    {
        FrmMain frm;
        TrackWords words{*frm.MMC};
        LyricsWindow lyrics{frm, words};
        QSpinBox* keyBox = nullptr;
        QSpinBox* tempoBox = nullptr;

        explicit Singing(const QString& soundFont) : frm(FrmMainOptions::manualClock(soundFont)) {}
    };
    std::unique_ptr<Singing> sing(const QString& soundFont)
    {
        auto s = std::make_unique<Singing>(soundFont);
        if (!s->frm.MMC->waitUntilReady(60000) || !s->frm.MMC->hasSoundFont())
            return nullptr;
        s->frm.Load();
        s->frm.show();
        MidiWriter w(0, 480); // at 120 bpm a tick is about 1 ms
        w.track();
        for (int i = 0; i < 4000; ++i)
            w.noteOn(i ? 1 : 0, 0, 60, 100).noteOff(4, 0, 60);
        open(*s->frm.MMC, write(QStringLiteral("piano.mid"), w.endOfTrack().bytes()));
        s->frm.MMC->setFrom(0);
        s->frm.MMC->setCommand("Play");
        s->frm.MMC->advance(s->frm.MMC->sampleRate() / 10);
        s->lyrics.toggle();
        s->lyrics.activateWindow();
        if (!QTest::qWaitForWindowActive(&s->lyrics))
            return nullptr;
        s->keyBox = s->lyrics.findChild<QSpinBox*>(QStringLiteral("Key"));
        s->tempoBox = s->lyrics.findChild<QSpinBox*>(QStringLiteral("Tempo"));
        return s->keyBox && s->tempoBox ? std::move(s) : nullptr;
    }
    static void press(const QList<Press>& presses)
    {
        for (const Press& p : presses)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(p.key),
                            Qt::KeyboardModifiers(p.modifiers));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // As a screen reader would have it. (Offscreen, Qt passes no events on.)
        QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
        QAccessible::setActive(true);
    }

    // A song's key and tempo are kept under its content: a renamed copy finds them after a
    // restart, an edited one does not; a kept value out of range is clamped, garbage ignored.
    // Back at key 0 and 100 % the song is forgotten.
    void keptPerSongByContent_data()
    {
        QTest::addColumn<QByteArray>("later"); // the file opened after the restart
        QTest::addColumn<QString>("keyEntry"); // written in place of what was kept, if given
        QTest::addColumn<QString>("tempoEntry");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("tempo");

        const QByteArray song = MidiWriter::oneNote(500);
        QTest::newRow("renamed copy") << song << ""
                                      << "" << 3 << 80;
        QTest::newRow("edited copy") << MidiWriter::oneNote(600) << ""
                                     << "" << 0 << 100;
        QTest::newRow("out of range") << song << "-99"
                                      << "1000" << -12 << 200;
        QTest::newRow("garbage") << song << "high"
                                 << "" << 0 << 80;
        QTest::newRow("empty") << song << " "
                               << "x1" << 0 << 100;
    }
    void keptPerSongByContent()
    {
        QFETCH(QByteArray, later);
        QFETCH(QString, keyEntry);
        QFETCH(QString, tempoEntry);
        QFETCH(int, key);
        QFETCH(int, tempo);
        const QString settingsPath =
            m_dir.filePath(QStringLiteral("%1.conf").arg(QTest::currentDataTag()));
        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        options.soundFont = QStringLiteral("none");
        Mmc mmc(options);
        {
            QSettings settings(settingsPath, QSettings::IniFormat);
            SingerMemory memory(mmc, &settings);
            open(mmc, write(QStringLiteral("first.mid"), MidiWriter::oneNote(500)));
            QCOMPARE(mmc.Mode(), Mmc::ModeStopped);
            mmc.setKey(3);
            mmc.setTempo(80);
            const QString group = QStringLiteral("songs/") + mmc.contentDigest().toHex();
            if (!keyEntry.isEmpty())
                settings.setValue(group + QStringLiteral("/key"), keyEntry);
            if (!tempoEntry.isEmpty())
                settings.setValue(group + QStringLiteral("/tempo"), tempoEntry);
            // Another song, with nothing kept, plays in its own key.
            open(mmc, write(QStringLiteral("other.mid"), MidiWriter::oneNote(700)));
            QCOMPARE(mmc.key(), 0);
            QCOMPARE(mmc.tempo(), 100);
        }
        mmc.setKey(5);
        mmc.setTempo(150);
        QSettings settings(settingsPath, QSettings::IniFormat);
        SingerMemory memory(mmc, &settings);
        open(mmc, write(QStringLiteral("renamed.kar"), later));
        QCOMPARE(mmc.key(), key);
        QCOMPARE(mmc.tempo(), tempo);
        mmc.setKey(1);
        mmc.setKey(0);
        mmc.setTempo(100);
        settings.beginGroup(QStringLiteral("songs"));
        QVERIFY(!settings.childGroups().contains(mmc.contentDigest().toHex()));
    }

    // From the keyboard in the Lyrics window, the words having the focus: the shortcuts step
    // the key and the tempo within their ranges, and one puts both back; the boxes show it.
    void controlsFromTheKeyboard_data()
    {
        QTest::addColumn<QList<Press>>("presses");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("tempo");
        const int ctrl = Qt::ControlModifier;
        QTest::newRow("key up") << QList<Press>{{Qt::Key_Up, ctrl}} << 1 << 100;
        QTest::newRow("key down twice")
            << QList<Press>{{Qt::Key_Down, ctrl}, {Qt::Key_Down, ctrl}} << -2 << 100;
        QTest::newRow("faster") << QList<Press>{{Qt::Key_BracketRight, ctrl}} << 0 << 105;
        QTest::newRow("slower") << QList<Press>{{Qt::Key_BracketLeft, ctrl}} << 0 << 95;
        QTest::newRow("key up at the top")
            << QList<Press>(14, Press{Qt::Key_Up, ctrl}) << 12 << 100;
        QTest::newRow("slower at the bottom")
            << QList<Press>(12, Press{Qt::Key_BracketLeft, ctrl}) << 0 << 50;
        QTest::newRow("back to the song's own")
            << QList<Press>{{Qt::Key_Up, ctrl}, {Qt::Key_BracketRight, ctrl}, {Qt::Key_R, ctrl}}
            << 0 << 100;
        QTest::newRow("tab to the key, arrow up")
            << QList<Press>{{Qt::Key_Tab}, {Qt::Key_Up}, {Qt::Key_Up}} << 2 << 100;
        QTest::newRow("tab to the tempo, typed")
            << QList<Press>{{Qt::Key_Tab}, {Qt::Key_Tab}, {Qt::Key_A, ctrl},
                            {Qt::Key_7},   {Qt::Key_5},   {Qt::Key_Enter}}
            << 0 << 75;
    }
    void controlsFromTheKeyboard()
    {
        QFETCH(QList<Press>, presses);
        QFETCH(int, key);
        QFETCH(int, tempo);
        FrmMain frm(FrmMainOptions::manualClock());
        frm.Load();
        frm.show();
        TrackWords words(*frm.MMC);
        LyricsWindow lyrics(frm, words);
        lyrics.toggle();
        lyrics.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&lyrics));
        auto* keyBox = lyrics.findChild<QSpinBox*>(QStringLiteral("Key"));
        auto* tempoBox = lyrics.findChild<QSpinBox*>(QStringLiteral("Tempo"));
        QVERIFY(keyBox && tempoBox);
        press(presses);
        QCOMPARE(frm.MMC->key(), key);
        QCOMPARE(frm.MMC->tempo(), tempo);
        QCOMPARE(keyBox->value(), key);
        QCOMPARE(tempoBox->value(), tempo);
    }

    // A key beyond the pinned ones waits for its zones; the tempo stepped at once, or the key
    // stepped on, neither loses nor undoes it: the key box shows it as asked, and once it
    // sounds the new key and the new tempo both play.
    void keyJumpThenTempoBothSound_data()
    {
        QTest::addColumn<QList<Press>>("presses");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("tempo");
        const int ctrl = Qt::ControlModifier;
        const QList<Press> typedJump{{Qt::Key_Tab}, {Qt::Key_A, ctrl}, {Qt::Key_7}};
        QTest::newRow("typed, then faster")
            << typedJump + QList<Press>{{Qt::Key_BracketRight, ctrl}} << 7 << 105;
        QTest::newRow("typed, then a tempo typed")
            << typedJump +
                   QList<Press>{
                       {Qt::Key_Tab}, {Qt::Key_A, ctrl}, {Qt::Key_8}, {Qt::Key_0}, {Qt::Key_Enter}}
            << 7 << 80;
        QTest::newRow("stepped up three times, then slower")
            << QList<Press>{{Qt::Key_Up, ctrl},
                            {Qt::Key_Up, ctrl},
                            {Qt::Key_Up, ctrl},
                            {Qt::Key_BracketLeft, ctrl}}
            << 3 << 95;
    }
    void keyJumpThenTempoBothSound()
    {
        QFETCH(QList<Press>, presses);
        QFETCH(int, key);
        QFETCH(int, tempo);
        const QString font = copySoundFont(QStringLiteral("jump.sf2"));
        if (font.isEmpty())
            QSKIP("No small General MIDI SoundFont installed (timgm6mb-soundfont)");
        const auto s = sing(font);
        QVERIFY(s);
        Mmc& mmc = *s->frm.MMC;
        press(presses);
        QVERIFY(mmc.key() != key); // its zones still to be pinned
        QCOMPARE(s->keyBox->value(), key);
        for (int i = 0; i < 10 && mmc.key() != key; ++i)
            mmc.advance(1024);
        QCOMPARE(mmc.key(), key);
        mmc.advance(mmc.sampleRate() / 50);
        const std::vector<int> sounding = mmc.probe()->keysSounding(0);
        QVERIFY(std::find(sounding.begin(), sounding.end(), 60 + key) != sounding.end());
        QCOMPARE(mmc.tempo(), tempo);
        QCOMPARE(s->keyBox->value(), key);
        QCOMPARE(s->tempoBox->value(), tempo);
    }

    // The SoundFont changed on disk while a key waits for its zones: the key goes back to the
    // one that sounds, with one warning that says why, and the key box shows it; the tempo set
    // meanwhile stays.
    void keyThatCannotBePinnedGoesBack()
    {
        const QString font = copySoundFont(QStringLiteral("changing.sf2"));
        if (font.isEmpty())
            QSKIP("No small General MIDI SoundFont installed (timgm6mb-soundfont)");
        const auto s = sing(font);
        QVERIFY(s);
        Mmc& mmc = *s->frm.MMC;
        const int ctrl = Qt::ControlModifier;
        press({{Qt::Key_Tab}, {Qt::Key_A, ctrl}, {Qt::Key_7}, {Qt::Key_BracketRight, ctrl}});
        QCOMPARE(mmc.key(), 0); // its zones still to be pinned
        QCOMPARE(s->keyBox->value(), 7);
        // Times on disk have the granularity of a clock tick: the change comes well after the
        // load.
        QTest::qWait(20);
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(font).constData(), nullptr, 0) == 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("SoundFont .* has changed on disk"));
        QTest::failOnWarning(QRegularExpression(".*"));
        for (int i = 0; i < 10 && s->keyBox->value() != 0; ++i)
            mmc.advance(1024);
        QCOMPARE(mmc.key(), 0);
        QCOMPARE(s->keyBox->value(), 0);
        QCOMPARE(mmc.tempo(), 105);
        QCOMPARE(s->tempoBox->value(), 105);
        // Nothing more is said, and the key stays.
        mmc.advance(mmc.sampleRate() / 10);
        QCOMPARE(mmc.key(), 0);
    }

    // A screen reader finds each control by its name, and reads its value and range, whoever
    // changed it.
    void screenReaderReadsAndHearsTheControls()
    {
        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        options.soundFont = QStringLiteral("none");
        Mmc mmc(options);
        SingerControls controls(mmc);
        controls.show();
        QVERIFY(QTest::qWaitForWindowExposed(&controls));
        struct Expected
        {
            QSpinBox* box;
            QString name;
            int min, max;
        };
        for (const Expected& e : {Expected{controls.keyBox(), "Key", -12, 12},
                                  Expected{controls.tempoBox(), "Tempo", 50, 200}}) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(e.box);
            QVERIFY(a);
            QCOMPARE(a->text(QAccessible::Name), e.name);
            QCOMPARE(a->role(), QAccessible::SpinBox);
            QAccessibleValueInterface* value = a->valueInterface();
            QVERIFY(value);
            QCOMPARE(value->minimumValue().toInt(), e.min);
            QCOMPARE(value->maximumValue().toInt(), e.max);
        }
        mmc.setKey(-3);
        mmc.setTempo(120);
        QCOMPARE(QAccessible::queryAccessibleInterface(controls.keyBox())
                     ->valueInterface()
                     ->currentValue()
                     .toInt(),
                 -3);
        QCOMPARE(controls.tempoBox()->text(), QStringLiteral("120 %"));
        mmc.setKey(4);
        QCOMPARE(controls.keyBox()->text(), QStringLiteral("+4"));
    }
};

QTEST_MAIN(TstSinger)
#include "tst_singer.moc"
