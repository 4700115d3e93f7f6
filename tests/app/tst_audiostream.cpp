// The window's audio stream as the audio server sees it: a private PulseAudio server with a
// null sink, whose streams (sink inputs) are counted while a person starts and stops the
// jukebox with the mouse. Stopped, the program holds no stream.
#include "dirlistbox.h"
#include "frmmain.h"
#include "midiwriter.h"
#include "mmc.h"
#include "pulseserver.h"
#include "temptree.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

namespace {

// A note every quarter of a second for `seconds`, at 120 beats a minute.
QByteArray notes(int seconds, uint8_t key)
{
    MidiWriter w(0, 96);
    w.track().program(0, 0, 0);
    for (int i = 0; i < seconds * 4; ++i)
        w.noteOn(i ? 24 : 0, 0, key, 100).noteOff(24, 0, key);
    w.endOfTrack();
    return w.bytes();
}

// The program's warnings, from any thread: the device's own thread says what the output does.
std::mutex warningsMutex;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

void catchWarning(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg && QByteArray(context.category).startsWith("quavorin.")) {
        std::lock_guard lock(warningsMutex);
        warnings << text;
    }
    previousHandler(type, context, text);
}

QStringList caughtWarnings()
{
    std::lock_guard lock(warningsMutex);
    return warnings;
}

} // namespace

class TstAudioStream : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PrivatePulseServer> m_pulse;
    TempTree m_tree;
    std::unique_ptr<FrmMain> m_frm;

    void click(qint16 index) { QTest::mouseClick(m_frm->Cmd[index], Qt::LeftButton); }
    int streams() const { return int(m_pulse->sinkInputs().size()); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_pulse = std::make_unique<PrivatePulseServer>();
        QString why;
        if (!m_pulse->start(m_dir.filePath("pulse"), &why))
            QSKIP(qPrintable(why));
        m_pulse->serveThisProcess();
        // Two short tracks, so that one follows the other while the jukebox runs.
        QVERIFY(m_tree.file("album/one.mid", notes(1, 60)));
        QVERIFY(m_tree.file("album/two.mid", notes(1, 67)));
    }

    void init()
    {
        m_frm = std::make_unique<FrmMain>();
        QVERIFY(m_frm->MMC->waitUntilReady(60000));
        if (!m_frm->MMC->hasSoundFont())
            QSKIP("No General MIDI SoundFont installed (fluid-soundfont-gm)");
        m_frm->Load();
        m_frm->show();
        m_frm->dirList->setPath(m_tree.path());
        {
            std::lock_guard lock(warningsMutex);
            warnings.clear();
        }
        previousHandler = qInstallMessageHandler(catchWarning);
    }

    void cleanup()
    {
        m_frm.reset();
        qInstallMessageHandler(previousHandler);
    }

    void streamOnlyWhileRunning()
    {
        QTest::qWait(500);
        QCOMPARE(streams(), 0);

        click(Transport::Start);
        QTRY_COMPARE_WITH_TIMEOUT(streams(), 1, 5000);
        const QStringList stream = m_pulse->sinkInputs();
        // The same stream across the change from one track to the next.
        const QString first = m_frm->MMC->FileName();
        QTRY_VERIFY_WITH_TIMEOUT(m_frm->MMC->FileName() != first, 5000);
        QCOMPARE(m_pulse->sinkInputs(), stream);

        // Stop, then Start soon after: the stream stays.
        click(Transport::Stop);
        QTest::qWait(Mmc::OutputGraceMs / 4);
        m_frm->dirList->setPath(m_tree.path()); // back up from the album that played
        click(Transport::Start);
        QVERIFY(m_frm->transport().running());
        QTest::qWait(Mmc::OutputGraceMs); // past the grace that the Stop began
        QCOMPARE(m_pulse->sinkInputs(), stream);

        click(Transport::Stop);
        QTRY_COMPARE_WITH_TIMEOUT(streams(), 0, Mmc::OutputGraceMs + 3000);
        QCOMPARE(m_frm->MMC->outputName(), QString());
        QCOMPARE(caughtWarnings(), QStringList());
    }

    // No server at Start: the jukebox plays on the silent clock and says so once; the server
    // back, the next track is heard through it.
    void serverGoneAtStart()
    {
        m_pulse->stop();
        click(Transport::Start);
        QTRY_COMPARE_WITH_TIMEOUT(m_frm->MMC->outputName(), QStringLiteral("silent clock"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_frm->MMC->Position() > 100, 5000);
        // Tried again at each track and every two seconds, quietly.
        click(Transport::Next);
        QTest::qWait(2500);
        QCOMPARE(m_frm->MMC->outputName(), QStringLiteral("silent clock"));

        QString why;
        QVERIFY2(m_pulse->start(m_dir.filePath("pulse"), &why), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(m_frm->MMC->outputName(), QStringLiteral("PulseAudio"), 3000);
        QCOMPARE(streams(), 1);
        QVERIFY(!m_frm->Cmd[Transport::Start]->isEnabled()); // still running
        click(Transport::Stop);
        QTRY_COMPARE_WITH_TIMEOUT(streams(), 0, Mmc::OutputGraceMs + 3000);
        const QStringList said = caughtWarnings();
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].startsWith("no audio output could be opened"), qPrintable(said[0]));
    }
};

QTEST_MAIN(TstAudioStream)
#include "tst_audiostream.moc"
