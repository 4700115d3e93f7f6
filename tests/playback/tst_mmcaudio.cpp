#include "limiter.h"
#include "midiwriter.h"
#include "mmc.h"
#include "pulseserver.h"
#include "soundfontfiles.h"
#include "soundlines.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <unistd.h>

namespace {

// The scheduling policy of this process's threads of that name (as the kernel shows it).
QList<int> policiesOf(const QByteArray& name)
{
    QList<int> policies;
    for (const QString& tid :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            policies << (::sched_getscheduler(tid.toInt()) & ~SCHED_RESET_ON_FORK);
    }
    return policies;
}

} // namespace

// The device through a real audio server: a private PulseAudio with a null sink, whose
// monitor is recorded while the device plays a note through FluidSynth's PulseAudio driver.
class TstMmcAudio : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PrivatePulseServer> m_pulse;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // PulseAudio's path: a desktop's PipeWire daemon, which would be tried first, is not.
        qputenv("PIPEWIRE_REMOTE", QFile::encodeName(m_dir.filePath("no-pipewire")));
        m_pulse = std::make_unique<PrivatePulseServer>();
        QString why;
        if (!m_pulse->start(m_dir.path(), &why))
            QSKIP(qPrintable(why));
    }

    void cleanupTestCase() { m_pulse.reset(); }

    // Both threads that carry the stream, FluidSynth's and PulseAudio's client library's, are
    // raised to real time where this user may have it (root here), and the outcome is said
    // once however often the output opens again: first, as it is said once a process.
    void streamThreadsRunInRealTime()
    {
        qputenv("PULSE_SERVER", m_pulse->address().toLocal8Bit());
        QLoggingCategory::setFilterRules(QStringLiteral("quavorin.sound.info=true"));
        soundLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(keepSoundLine);
        const auto restoreLog = qScopeGuard([previous] {
            qInstallMessageHandler(previous);
            QLoggingCategory::setFilterRules(QString());
        });
        {
            Mmc mmc;
            QVERIFY(mmc.waitUntilReady(60000));
            for (int opening = 0; opening < 2; ++opening) {
                mmc.setOutputWanted(true);
                QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("PulseAudio"), 5000);
                const bool root = ::geteuid() == 0;
                for (const QByteArray thread : {"pulse-audio", "threaded-ml"}) {
                    const QList<int> policies = policiesOf(thread);
                    QCOMPARE(policies.size(), 1);
                    QCOMPARE(policies.front() == SCHED_FIFO || policies.front() == SCHED_RR, root);
                }
                mmc.setOutputWanted(false);
                QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QString(), Mmc::OutputGraceMs + 3000);
            }
        }
        const QStringList said = soundLines.filter(QRegularExpression("^the (audio )?thread"));
        QCOMPARE(said.size(), 2);
        QVERIFY2(said.filter("audio thread runs").size() == 1, qPrintable(said.join('\n')));
        // Without real time the line says why.
        for (const QString& line : said)
            QVERIFY2(line.contains(" in real time") || line.contains("RLIMIT_RTPRIO"),
                     qPrintable(line));
    }

    void noteIsHeardThroughPulseAudio()
    {
        QVERIFY(m_pulse->startRecording());
        MidiWriter w(0, 96);
        w.track().program(0, 0, 0).noteOn(20, 0, 69, 120).noteOff(96, 0, 69).endOfTrack(20);
        const QByteArray path = QFile::encodeName(m_dir.filePath("la 440.mid"));
        QVERIFY(w.save(path));

        qputenv("PULSE_SERVER", m_pulse->address().toLocal8Bit());
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        QVERIFY(mmc.hasSoundFont());
        QCOMPARE(mmc.outputName(), QString()); // no stream until a track is open

        QSignalSpy reports(&mmc, &Mmc::StatusReport);
        mmc.setTimeFormat(0);
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("PulseAudio"), 5000);
        // What the stream holds before it is heard: one period of 512 frames at the server,
        // and half of the one being handed over. The limiter's look-ahead is not in it: the
        // position is already that of the frame leaving the limiter.
        QCOMPARE(mmc.outputLatencyMs(), (512 + 256) * 1000 / 44100);
        // Real time runs here: the track is 0.7 s long.
        QTRY_COMPARE_WITH_TIMEOUT(mmc.Mode(), Mmc::ModeStopped, 10000);
        QCOMPARE(mmc.Position(), mmc.Length());
        QVERIFY(reports.count() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse->peak() > 0.01f, 5000);
        mmc.setCommand("Close");
        QCOMPARE(mmc.Mode(), Mmc::ModeNotOpen);
    }

    // The server goes away for 5 s in the middle of a track and comes back: the track goes
    // on in time with the wall clock meanwhile, and its sound is back within 3 s of the
    // server.
    // With a real output the synth is lent to the pinner while the track plays: a key whose
    // zones were not pinned sounds once they are, nothing is read as the track renders, and the
    // track plays on to its end.
    void keyJumpWhilePlaying()
    {
        MidiWriter w(0, 480); // at 120 bpm a tick is about 1 ms
        w.track();
        for (int i = 0; i < 300; ++i)
            w.noteOn(i ? 6 : 0, 0, 60, 100).noteOff(4, 0, 60);
        const QByteArray path = QFile::encodeName(m_dir.filePath("strikes.mid"));
        QVERIFY(w.endOfTrack().save(path));
        qputenv("PULSE_SERVER", m_pulse->address().toLocal8Bit());
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        QVERIFY(mmc.hasSoundFont());
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        const uint64_t reads = SoundFontFiles::renderThreadReads();
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > 300, 5000);
        mmc.setKey(12);
        QTRY_COMPARE_WITH_TIMEOUT(mmc.key(), 12, 2000);
        const qint32 at = mmc.Position();
        mmc.setKey(11); // pinned ahead meanwhile, or soon
        QTRY_COMPARE_WITH_TIMEOUT(mmc.key(), 11, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(mmc.Mode(), Mmc::ModeStopped, 10000);
        QVERIFY(mmc.Position() > at);
        QCOMPARE(SoundFontFiles::renderThreadReads(), reads);
        mmc.setCommand("Close");
    }

    void soundComesBackWithTheAudioServer()
    {
        QTemporaryDir dir;
        auto pulse = std::make_unique<PrivatePulseServer>();
        QString why;
        QVERIFY2(pulse->start(dir.path(), &why), qPrintable(why));
        // A note every quarter of a second, for 30 s.
        MidiWriter w(0, 96);
        w.track().program(0, 0, 0);
        for (int i = 0; i < 120; ++i)
            w.noteOn(i ? 24 : 0, 0, uint8_t(60 + i % 12), 100).noteOff(24, 0, uint8_t(60 + i % 12));
        w.endOfTrack();
        const QByteArray path = QFile::encodeName(dir.filePath("long.mid"));
        QVERIFY(w.save(path));

        qputenv("PULSE_SERVER", pulse->address().toLocal8Bit());
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        mmc.setOutputWanted(true);
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("PulseAudio"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > 200, 10000);
        QElapsedTimer wall;
        wall.start();
        const qint32 start = mmc.Position();
        // How far the track is behind the wall clock (or ahead of it), in ms.
        const auto drift = [&] { return qAbs(wall.elapsed() - (mmc.Position() - start)); };

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("PulseAudio output stopped"));
        pulse->stop();
        QTRY_COMPARE_WITH_TIMEOUT(mmc.outputName(), QStringLiteral("silent clock"), 5000);
        const qint32 before = mmc.Position();
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > before + 200, 5000);
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        QTest::qWait(5000 - 2000); // the server stays away 5 s in all

        QVERIFY2(pulse->start(dir.path(), &why), qPrintable(why));
        QElapsedTimer back;
        back.start();
        const qint32 atReturn = mmc.Position();
        // The stream is back within 2.75 s, and the track's next note within a quarter of a
        // second of it. The recorder takes a second or two to bring its first samples, so it
        // only confirms that the sound is there.
        QTRY_COMPARE_WITH_TIMEOUT(pulse->sinkInputs().size(), 1, 2750);
        qInfo("stream back %lld ms after the server", qlonglong(back.elapsed()));
        QVERIFY(pulse->startRecording());
        QTRY_VERIFY_WITH_TIMEOUT(pulse->peak() > 0.01f, 5000);
        QCOMPARE(mmc.outputName(), QStringLiteral("PulseAudio"));
        QVERIFY(mmc.Position() > atReturn); // on from where the silent clock had it
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        qInfo("%lld ms off the wall clock after the outage", qlonglong(drift()));
        QVERIFY2(drift() < 500, qPrintable(QString::number(drift())));
        qputenv("PULSE_SERVER", m_pulse->address().toLocal8Bit());
    }
};

QTEST_GUILESS_MAIN(TstMmcAudio)
#include "tst_mmcaudio.moc"
