#include "midiwriter.h"
#include "mmc.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>

// The device through a real audio server: a private PulseAudio with a null sink, whose
// monitor is recorded while the device plays a note through FluidSynth's PulseAudio driver.
class TstMmcAudio : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_server;
    QProcess m_recorder;
    QByteArray m_recorded;
    QString m_socket;

    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_SERVER", "unix:" + m_socket);
        return env;
    }
    bool serverAnswers()
    {
        QProcess info;
        info.setProcessEnvironment(clientEnvironment());
        info.start("pactl", {"info"});
        return info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit &&
               info.exitCode() == 0;
    }
    float recordedPeak() const
    {
        const auto* samples = reinterpret_cast<const float*>(m_recorded.constData());
        float peak = 0;
        for (qsizetype i = 0; i < m_recorded.size() / qsizetype(sizeof(float)); ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty() ||
            QStandardPaths::findExecutable("parec").isEmpty() ||
            QStandardPaths::findExecutable("pactl").isEmpty())
            QSKIP("pulseaudio, parec or pactl is not installed (pulseaudio, pulseaudio-utils)");

        // A server of the test's own: its runtime folder, home and socket in a temporary
        // folder, so that it meets no other server and needs no session. As root it must be
        // told that it is not the system-wide server; its anonymous socket needs no cookie.
        QDir(m_dir.path()).mkpath("runtime");
        QDir(m_dir.path()).mkpath("home");
        m_socket = m_dir.filePath("native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", m_dir.filePath("runtime"));
        env.insert("PULSE_RUNTIME_PATH", m_dir.filePath("runtime"));
        env.insert("HOME", m_dir.filePath("home"));
        env.remove("PULSE_SERVER");
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start("pulseaudio",
                       {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                        "--system=false", "--use-pid-file=no", "--log-target=stderr",
                        "--log-level=error", "-L",
                        "module-null-sink sink_name=quavorin_test rate=44100 channels=2", "-L",
                        "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket});
        if (!m_server.waitForStarted(5000))
            QSKIP("pulseaudio cannot be started here");
        QDeadlineTimer deadline(10000);
        while (!serverAnswers()) {
            if (m_server.state() != QProcess::Running || deadline.hasExpired())
                QSKIP("the private pulseaudio server did not come up");
            QTest::qWait(50);
        }
    }

    void cleanupTestCase()
    {
        for (QProcess* p : {&m_recorder, &m_server}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate(); // SIGTERM to its own process id
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    void noteIsHeardThroughPulseAudio()
    {
        m_recorder.setProcessEnvironment(clientEnvironment());
        connect(&m_recorder, &QProcess::readyReadStandardOutput, this,
                [this] { m_recorded += m_recorder.readAllStandardOutput(); });
        m_recorder.start("parec", {"-d", "quavorin_test.monitor", "--raw", "--format=float32le",
                                   "--rate=44100", "--channels=2", "--latency-msec=20"});
        QVERIFY(m_recorder.waitForStarted(5000));

        MidiWriter w(0, 96);
        w.track().program(0, 0, 0).noteOn(20, 0, 69, 120).noteOff(96, 0, 69).endOfTrack(20);
        const QByteArray path = QFile::encodeName(m_dir.filePath("la 440.mid"));
        QVERIFY(w.save(path));

        qputenv("PULSE_SERVER", ("unix:" + m_socket).toLocal8Bit());
        Mmc mmc;
        QVERIFY(mmc.waitUntilReady(60000));
        QVERIFY(mmc.hasSoundFont());
        QCOMPARE(mmc.outputName(), QStringLiteral("PulseAudio"));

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
        QTRY_VERIFY_WITH_TIMEOUT(recordedPeak() > 0.01f, 5000);
        mmc.setCommand("Close");
        QCOMPARE(mmc.Mode(), Mmc::ModeNotOpen);
    }
};

QTEST_GUILESS_MAIN(TstMmcAudio)
#include "tst_mmcaudio.moc"
