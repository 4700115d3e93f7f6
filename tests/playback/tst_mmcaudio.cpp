#include "midiwriter.h"
#include "mmc.h"
#include "pulseserver.h"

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
        QCOMPARE(mmc.outputName(), QStringLiteral("PulseAudio"));
        // What the stream holds before it is heard: one period of 512 frames at the server,
        // and half of the one being handed over.
        QCOMPARE(mmc.outputLatencyMs(), (512 + 256) * 1000 / 44100);

        QSignalSpy reports(&mmc, &Mmc::StatusReport);
        mmc.setTimeFormat(0);
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        // Real time runs here: the track is 0.7 s long.
        QTRY_COMPARE_WITH_TIMEOUT(mmc.Mode(), Mmc::ModeStopped, 10000);
        QCOMPARE(mmc.Position(), mmc.Length());
        QVERIFY(reports.count() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_pulse->peak() > 0.01f, 5000);
        mmc.setCommand("Close");
        QCOMPARE(mmc.Mode(), Mmc::ModeNotOpen);
    }

    void playbackGoesOnWhenTheAudioServerGoes()
    {
        // A server of this test's own, stopped while a track plays.
        QTemporaryDir dir;
        auto pulse = std::make_unique<PrivatePulseServer>();
        QString why;
        QVERIFY2(pulse->start(dir.path(), &why), qPrintable(why));
        MidiWriter w(0, 96);
        w.track().program(0, 0, 0).noteOn(0, 0, 60, 100).noteOff(96 * 40, 0, 60).endOfTrack(); // 20
                                                                                               // s
        const QByteArray path = QFile::encodeName(dir.filePath("long.mid"));
        QVERIFY(w.save(path));

        qputenv("PULSE_SERVER", pulse->address().toLocal8Bit());
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        QCOMPARE(mmc.outputName(), QStringLiteral("PulseAudio"));
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > 200, 10000);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("PulseAudio output stopped"));
        pulse.reset();
        QTRY_VERIFY_WITH_TIMEOUT(mmc.outputName() != QStringLiteral("PulseAudio"), 10000);
        const qint32 before = mmc.Position();
        QTRY_VERIFY_WITH_TIMEOUT(mmc.Position() > before + 200, 5000);
        QCOMPARE(mmc.Mode(), Mmc::ModePlaying);
        qputenv("PULSE_SERVER", m_pulse->address().toLocal8Bit());
    }
};

QTEST_GUILESS_MAIN(TstMmcAudio)
#include "tst_mmcaudio.moc"
