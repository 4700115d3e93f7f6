#include "limiter.h"
#include "midiwriter.h"
#include "mmc.h"
#include "pulseserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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
        m_pulse = std::make_unique<PrivatePulseServer>();
        QString why;
        if (!m_pulse->start(m_dir.path(), &why))
            QSKIP(qPrintable(why));
    }

    void cleanupTestCase() { m_pulse.reset(); }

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
