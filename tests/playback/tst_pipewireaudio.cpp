#include "midiwriter.h"
#include "mmc.h"
#include "pipewireserver.h"
#include "pulseserver.h"
#include "soundlines.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sched.h>
#include <unistd.h>

namespace {

// A note of `key` every quarter of a second for `seconds`, on the piano.
MidiWriter notes(int key, int seconds)
{
    MidiWriter w(0, 96);
    w.track().program(0, 0, 0);
    for (int i = 0; i < seconds * 4; ++i)
        w.noteOn(i ? 24 : 0, 0, uint8_t(key), 100).noteOff(24, 0, uint8_t(key));
    w.endOfTrack();
    return w;
}

void play(Mmc& mmc, const QByteArray& path)
{
    mmc.setFileName(path);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
}

} // namespace

// The device through a private PipeWire daemon, with WirePlumber linking its stream to a null
// sink whose monitor is recorded.
class TstPipeWireAudio : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PrivatePipeWireServer> m_pipewire;

    QByteArray track(const QString& name, int key, int seconds)
    {
        const QByteArray path = QFile::encodeName(m_dir.filePath(name));
        return notes(key, seconds).save(path) ? path : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // No PulseAudio server here: what plays comes through PipeWire or not at all.
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + m_dir.filePath("no-server")));
        qputenv("JACK_NO_START_SERVER", "1");
        m_pipewire = std::make_unique<PrivatePipeWireServer>();
        QString why;
        if (!m_pipewire->start(m_dir.filePath("pipewire"), &why))
            QSKIP(qPrintable(why));
        qputenv("PIPEWIRE_REMOTE", QFile::encodeName(m_pipewire->socket()));
    }

    void cleanupTestCase() { m_pipewire.reset(); }

    // The stream plays real sound, linked to the sink by the session manager, with no more
    // latency than FluidSynth's period (512 frames); the next track is heard through the same
    // stream; the data thread runs in real time where this user may have it (root here), said once.
    void tracksAreHeardThroughPipeWire()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("quavorin.sound.info=true"));
        soundLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(keepSoundLine);
        const auto restoreLog = qScopeGuard([previous] {
            qInstallMessageHandler(previous);
            QLoggingCategory::setFilterRules(QString());
        });
        const QByteArray first = track("first.mid", 60, 20);
        const QByteArray second = track("second.mid", 72, 20);
        QVERIFY(!first.isEmpty() && !second.isEmpty());

        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        QVERIFY(mmc.hasSoundFont());
        QVERIFY(m_pipewire->startRecording());
        play(mmc, first);
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("PipeWire"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_pipewire->linkedToSink().contains("quavorin:output_FL"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_pipewire->peak() > 0.01f, 5000);
        QVERIFY(mmc.outputLatencyMs() <= 512 * 1000 / 44100);

        // The next track, while the first plays: the stream stays and carries it.
        m_pipewire->stopRecording();
        QVERIFY(m_pipewire->startRecording());
        play(mmc, second);
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        QTRY_VERIFY_WITH_TIMEOUT(m_pipewire->peak() > 0.01f, 5000);
        QCOMPARE(mmc.outputName(), QStringLiteral("PipeWire"));
        QCOMPARE(m_pipewire->linkedToSink().filter("quavorin:").size(), 2);
        mmc.setCommand("Close");
        m_pipewire->stopRecording();

        QMutexLocker lock(&soundLinesMutex);
        const QStringList said = soundLines.filter(QRegularExpression("^the audio thread"));
        QCOMPARE(said.size(), 1);
        const bool root = ::geteuid() == 0;
        QVERIFY2(said.front().contains(" in real time") == root ||
                     said.front().contains("RLIMIT_RTPRIO"),
                 qPrintable(said.front()));
        QVERIFY(soundLines.contains(QStringLiteral("playing through PipeWire")));
    }

    // The daemon goes away for 3 s in the middle of a track and comes back: the track plays
    // on in time on the silent clock, "Playing" all the while as before, and the stream is back
    // with its sound within a few seconds of the daemon.
    void soundComesBackWithTheDaemon()
    {
        const QByteArray path = track("long.mid", 64, 30);
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        mmc.setOutputWanted(true);
        play(mmc, path);
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("PipeWire"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > 200, 10000);
        QElapsedTimer wall;
        wall.start();
        const qint32 start = mmc.Position();
        const auto drift = [&] { return qAbs(wall.elapsed() - (mmc.Position() - start)); };

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("PipeWire output stopped"));
        m_pipewire->stop();
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("silent clock"), 2000);
        const qint32 before = mmc.Position();
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > before + 200, 5000);
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        QTest::qWait(2000);

        QString why;
        QVERIFY2(m_pipewire->start(m_dir.filePath("pipewire"), &why), qPrintable(why));
        const qint32 atReturn = mmc.Position();
        QVERIFY(m_pipewire->startRecording());
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("PipeWire"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_pipewire->peak() > 0.01f, 5000);
        QVERIFY(mmc.Position() > atReturn);
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        QVERIFY2(drift() < 500, qPrintable(QString::number(drift())));
        mmc.setCommand("Close");
        m_pipewire->stopRecording();
    }

    // A daemon that holds its socket but does not answer, or one with no session manager to
    // link the stream, costs the device a bounded wait, after which the next output plays
    // (here the silent clock); the window's thread never waits for it.
    void aStreamThatCannotPlayIsPassedOver_data()
    {
        QTest::addColumn<bool>("daemon");
        QTest::newRow("the daemon stopped") << true;
        QTest::newRow("nothing links the stream") << false;
    }
    void aStreamThatCannotPlayIsPassedOver()
    {
        QFETCH(bool, daemon);
        const QByteArray path = track("short.mid", 67, 5);
        const pid_t stopped =
            pid_t(daemon ? m_pipewire->processId() : m_pipewire->managerProcessId());
        QVERIFY(::kill(stopped, SIGSTOP) == 0);
        const auto resume = qScopeGuard([stopped] { ::kill(stopped, SIGCONT); });
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("no audio output could be opened \\(tried PipeWire"));
        QElapsedTimer click;
        click.start();
        play(mmc, path);
        QVERIFY(click.elapsed() < 100);
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("silent clock"), 5000);
        mmc.setCommand("Close");
    }
};

QTEST_GUILESS_MAIN(TstPipeWireAudio)
#include "tst_pipewireaudio.moc"
