#pragma once

#include "monitorrecording.h"
#include "stopprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>

// A PulseAudio server of the caller's own with one null sink, and a recorder of the sink's
// monitor. Everything lives in a folder the caller gives (runtime folder, home, socket), so
// it meets no other server and needs no session; it runs as root too, told that it is not the
// system-wide server, and its anonymous socket needs no cookie. Both processes are stopped
// by their own process ids.
class PrivatePulseServer
{
public:
    static constexpr const char* Sink = "quavorin_test";
    static constexpr int Rate = 44100;

    PrivatePulseServer() : m_recording(m_recorder, Rate) {}
    ~PrivatePulseServer() { stop(); }

    // Starts the server and waits until it answers; on failure says why. Started again in the
    // same folder after stop(), it serves the same address.
    bool start(const QString& folder, QString* why)
    {
        for (const char* tool : {"pulseaudio", "pactl", "parec"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                *why = QStringLiteral("%1 is not installed (pulseaudio, pulseaudio-utils)")
                           .arg(QLatin1String(tool));
                return false;
            }
        }
        QDir(folder).mkpath("runtime");
        QDir(folder).mkpath("home");
        m_socket = QDir(folder).filePath("native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", QDir(folder).filePath("runtime"));
        env.insert("PULSE_RUNTIME_PATH", QDir(folder).filePath("runtime"));
        env.insert("HOME", QDir(folder).filePath("home"));
        env.remove("PULSE_SERVER");
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(
            "pulseaudio",
            {"-n", "--daemonize=no", "--exit-idle-time=-1",
             m_sharedMemory ? QStringLiteral("--disable-shm=no")
                            : QStringLiteral("--disable-shm=yes"),
             "--system=false", "--use-pid-file=no",
             m_realtime ? QStringLiteral("--realtime=yes") : QStringLiteral("--realtime=no"),
             m_realtime ? QStringLiteral("--high-priority=yes")
                        : QStringLiteral("--high-priority=no"),
             m_log.isEmpty() ? QStringLiteral("--log-target=stderr") : "--log-target=file:" + m_log,
             m_log.isEmpty() ? QStringLiteral("--log-level=error")
                             : QStringLiteral("--log-level=debug"),
             "-L",
             QStringLiteral("module-null-sink sink_name=%1 rate=%2 channels=2")
                 .arg(QLatin1String(Sink))
                 .arg(Rate),
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + m_socket});
        if (!m_server.waitForStarted(5000)) {
            *why = QStringLiteral("pulseaudio cannot be started here");
            return false;
        }
        QDeadlineTimer deadline(10000);
        while (!answers()) {
            if (m_server.state() != QProcess::Running || deadline.hasExpired()) {
                *why = QStringLiteral("the private pulseaudio server did not come up");
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }

    QString address() const { return "unix:" + m_socket; }
    // The server's process id while it runs (its main thread's id too), else 0.
    qint64 processId() const { return m_server.processId(); }

    // Before start(): the server writes its whole log, down to debug, to `path` (for its
    // streams' underruns) instead of its errors to standard error.
    void setLogFile(const QString& path) { m_log = path; }
    // Before start(): whether the server's threads ask for real-time priority, as a desktop's
    // sound server's do (the default; tests that starve the machine may turn it off).
    void setRealtime(bool realtime) { m_realtime = realtime; }
    // Before start(): whether clients may hand their audio over in shared memory, as a desktop's
    // server lets them (off by default: every byte then goes through the socket).
    void setSharedMemory(bool shared) { m_sharedMemory = shared; }

    // A client's environment: this server, and no PipeWire daemon (the jukebox tries PipeWire
    // first, and a desktop's would answer).
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PULSE_SERVER", address());
        env.insert("PIPEWIRE_REMOTE", noPipeWire());
        return env;
    }
    // The same for clients in this process.
    void serveThisProcess() const
    {
        qputenv("PULSE_SERVER", address().toLocal8Bit());
        qputenv("PIPEWIRE_REMOTE", QFile::encodeName(noPipeWire()));
    }
    // A PipeWire socket that no daemon listens on.
    QString noPipeWire() const { return m_socket + ".no-pipewire"; }

    // Stops the recorder and the server, as a server that goes away.
    void stop()
    {
        stopProcess(m_recorder);
        stopProcess(m_server);
    }

    // The streams that clients play into the server now, by their indices; an empty list
    // also when the server does not answer.
    QStringList sinkInputs() const
    {
        QProcess list;
        list.setProcessEnvironment(clientEnvironment());
        list.start("pactl", {"list", "short", "sink-inputs"});
        QStringList indices;
        if (!list.waitForFinished(5000) || list.exitStatus() != QProcess::NormalExit ||
            list.exitCode() != 0)
            return indices;
        for (const QByteArray& line : list.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                indices << QString::fromLatin1(line.split('\t').value(0));
        return indices;
    }

    // Records the sink's monitor as interleaved stereo floats, appended to recorded() (emptied
    // first) as they come while the event loop runs.
    bool startRecording()
    {
        m_recording.clear();
        m_recorder.setProcessEnvironment(clientEnvironment());
        m_recorder.start("parec", {QStringLiteral("-d"), QLatin1String(Sink) + ".monitor", "--raw",
                                   "--format=float32le", QStringLiteral("--rate=%1").arg(Rate),
                                   "--channels=2", "--latency-msec=10"});
        return m_recorder.waitForStarted(5000);
    }
    // Stops the recorder; what it recorded stays.
    void stopRecording() { stopProcess(m_recorder); }
    const QByteArray& recorded() const { return m_recording.recorded(); }
    // The index of the sample that the sink played at `time` (see MonitorRecording).
    qsizetype sampleAt(std::chrono::steady_clock::time_point time) const
    {
        return m_recording.sampleAt(time);
    }
    const float* samples() const { return m_recording.samples(); }
    qsizetype sampleCount() const { return m_recording.sampleCount(); }
    float peak() const { return m_recording.peak(); }

private:
    bool answers()
    {
        QProcess info;
        info.setProcessEnvironment(clientEnvironment());
        info.start("pactl", {"info"});
        return info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit &&
               info.exitCode() == 0;
    }
    QProcess m_server;
    QProcess m_recorder;
    MonitorRecording m_recording;
    QString m_socket;
    QString m_log;
    bool m_realtime = true;
    bool m_sharedMemory = false;
};
