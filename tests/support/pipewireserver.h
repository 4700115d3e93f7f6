#pragma once

#include "monitorrecording.h"
#include "sessionbus.h"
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
#include <memory>
#include <sched.h>

// A PipeWire daemon of the caller's own with one null sink, its session manager, and a recorder
// of the sink's monitor. The daemon's configuration is written here: no hardware, the graph at
// 44100 Hz with quanta of 512 frames or fewer, driven by a timer (PipeWire's dummy driver), and
// the null sink `quavorin_test`. WirePlumber links the streams to it as on a desktop; it runs
// on a private session bus, with its device monitors off. Everything lives in the folder the
// caller gives (runtime folder, configuration, home), so it meets no other daemon; it runs as
// root too. The processes are stopped by their own process ids.
class PrivatePipeWireServer
{
public:
    static constexpr const char* Sink = "quavorin_test";
    static constexpr int Rate = 44100;
    static constexpr int Quantum = 512;

    PrivatePipeWireServer() : m_recording(m_recorder, Rate) {}
    ~PrivatePipeWireServer() { stop(); }

    // Starts the daemon and the session manager and waits until the sink is the default one;
    // on failure says why. Started again in the same folder after stop(), it serves the same
    // socket.
    bool start(const QString& folder, QString* why)
    {
        for (const char* tool : {"pipewire", "wireplumber", "pw-record", "pw-dump", "pw-link"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                *why = QStringLiteral("%1 is not installed (pipewire, pipewire-bin, wireplumber)")
                           .arg(QLatin1String(tool));
                return false;
            }
        }
        const QDir dir(folder);
        for (const char* sub : {"runtime", "home", "bus", "config/wireplumber/main.lua.d"})
            dir.mkpath(sub);
        m_runtime = dir.filePath("runtime");
        if (!write(dir.filePath("pipewire.conf"), daemonConfig()) ||
            !write(dir.filePath("config/wireplumber/wireplumber.conf"), managerConfig()) ||
            !write(dir.filePath("config/wireplumber/main.lua.d/60-no-devices.lua"),
                   "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                   "libcamera_monitor.enabled = false\n")) {
            *why = QStringLiteral("cannot write the configuration in %1").arg(folder);
            return false;
        }
        if (!m_bus) {
            m_bus = std::make_unique<PrivateSessionBus>();
            if (!m_bus->start(dir.filePath("bus"), why))
                return false;
        }
        QProcessEnvironment env = clientEnvironment();
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("HOME", dir.filePath("home"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        env.remove("PIPEWIRE_REMOTE");
        for (QProcess* p : {&m_daemon, &m_manager}) {
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->setStandardOutputFile(QProcess::nullDevice());
        }
        m_daemon.start("pipewire", {"-c", dir.filePath("pipewire.conf")});
        if (!m_daemon.waitForStarted(5000)) {
            *why = QStringLiteral("pipewire cannot be started here");
            return false;
        }
        for (QDeadlineTimer deadline(10000); !QFile::exists(socket());) {
            if (m_daemon.state() != QProcess::Running || deadline.hasExpired()) {
                *why = QStringLiteral("the private pipewire daemon did not come up");
                return false;
            }
            QThread::msleep(10);
        }
        m_manager.start("wireplumber", {"--config-file=wireplumber.conf"});
        if (!m_manager.waitForStarted(5000)) {
            *why = QStringLiteral("wireplumber cannot be started here");
            return false;
        }
        for (QDeadlineTimer deadline(15000); !dump().contains("\"default.audio.sink\"");) {
            if (m_manager.state() != QProcess::Running || deadline.hasExpired()) {
                *why = QStringLiteral("wireplumber did not take the private sink");
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }

    // The daemon's socket: what PIPEWIRE_REMOTE names for a client in this process.
    QString socket() const { return QDir(m_runtime).filePath("pipewire-0"); }
    // The daemon's and the session manager's process ids while they run, else 0.
    qint64 processId() const { return m_daemon.processId(); }
    qint64 managerProcessId() const { return m_manager.processId(); }
    qint64 recorderProcessId() const { return m_recorder.processId(); }

    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", m_runtime);
        env.insert("PIPEWIRE_RUNTIME_DIR", m_runtime);
        env.insert("PIPEWIRE_REMOTE", socket());
        return env;
    }

    // Stops the recorder, the session manager and the daemon, as a daemon that goes away.
    void stop()
    {
        stopProcess(m_recorder);
        stopProcess(m_manager);
        stopProcess(m_daemon);
    }

    // The output ports of streams linked to the sink now, as "node:port"; empty also when
    // the daemon does not answer.
    QStringList linkedToSink() const
    {
        QProcess links;
        links.setProcessEnvironment(clientEnvironment());
        links.start("pw-link", {"--links", "--input"});
        QStringList from;
        if (!links.waitForFinished(5000) || links.exitCode() != 0)
            return from;
        bool sinkPort = false;
        for (const QByteArray& line : links.readAllStandardOutput().split('\n')) {
            if (!line.startsWith(' '))
                sinkPort = line.startsWith(QByteArray(Sink) + ":playback_");
            else if (sinkPort && line.trimmed().startsWith("|<-"))
                from << QString::fromUtf8(line.trimmed().mid(3).trimmed());
        }
        return from;
    }

    // Records the sink's monitor as interleaved stereo floats, appended to recorded() (emptied
    // first) as they come while the event loop runs; or, given a file, into that file, read
    // into recorded() by stopRecording(): a recorder that writes to a pipe waits whenever its
    // reader is slow to read (a loaded machine's event loop), and its waits would stall the
    // graph that it is part of.
    bool startRecording(const QString& file = QString())
    {
        m_recording.clear();
        m_file = file;
        // With the client configuration that asks for real time, as the device's stream does:
        // where only RealtimeKit gives it, the recorder's data thread has it too.
        QProcessEnvironment env = clientEnvironment();
        env.insert("PIPEWIRE_CONFIG_NAME", "client-rt.conf");
        m_recorder.setProcessEnvironment(env);
        m_recorder.setProcessChannelMode(QProcess::SeparateChannels);
        m_recorder.setStandardErrorFile(QProcess::nullDevice());
        const QStringList arguments = {"--target",
                                       QLatin1String(Sink),
                                       "-P",
                                       "{ stream.capture.sink = true }",
                                       QStringLiteral("--rate=%1").arg(Rate),
                                       "--channels=2",
                                       "--format=f32",
                                       QStringLiteral("--latency=%1").arg(Quantum),
                                       "-"};
        if (file.isEmpty())
            m_recorder.start("pw-record", arguments);
        else
            m_recorder.start("sh",
                             QStringList{"-c", "exec pw-record \"$@\" > \"$0\"", file} + arguments);
        return m_recorder.waitForStarted(5000);
    }
    // Raises the recorder's threads to real time where this user may (root, RLIMIT_RTPRIO), so
    // that its part of the graph keeps up however busy the machine is: a recorder that falls
    // behind loses what it was to record, and what it loses is not the output's fault. Says
    // whether it did.
    bool raiseRecorder()
    {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(m_recorder.processId());
        // Its data thread comes as it connects: the main thread and at least one more.
        QStringList threads;
        for (QDeadlineTimer deadline(3000); threads.size() < 2 && !deadline.hasExpired();
             QThread::msleep(5))
            threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        sched_param param{};
        param.sched_priority = 70;
        bool raised = threads.size() >= 2;
        for (const QString& tid : threads)
            raised = ::sched_setscheduler(tid.toInt(), SCHED_FIFO, &param) == 0 && raised;
        return raised;
    }
    // Stops the recorder; what it recorded stays.
    void stopRecording()
    {
        stopProcess(m_recorder);
        QFile file(m_file);
        if (!m_file.isEmpty() && file.open(QIODevice::ReadOnly))
            m_recording.append(file.readAll());
        m_file.clear();
    }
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
    static bool write(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    }

    static QByteArray daemonConfig()
    {
        return "context.properties = {\n"
               "  core.daemon = true\n  core.name = pipewire-0\n"
               "  default.clock.rate = " +
               QByteArray::number(Rate) + "\n  default.clock.allowed-rates = [ " +
               QByteArray::number(Rate) +
               " ]\n  default.clock.quantum = " + QByteArray::number(Quantum) +
               "\n  default.clock.min-quantum = 32\n  default.clock.max-quantum = " +
               QByteArray::number(Quantum) +
               "\n  link.max-buffers = 16\n  mem.allow-mlock = false\n}\n"
               "context.spa-libs = {\n"
               "  audio.convert.* = audioconvert/libspa-audioconvert\n"
               "  support.* = support/libspa-support\n}\n"
               "context.modules = [\n"
               "  { name = libpipewire-module-rt args = { nice.level = -11 }"
               " flags = [ ifexists nofail ] }\n"
               "  { name = libpipewire-module-protocol-native }\n"
               "  { name = libpipewire-module-metadata }\n"
               "  { name = libpipewire-module-spa-node-factory }\n"
               "  { name = libpipewire-module-client-node }\n"
               "  { name = libpipewire-module-access args = { } }\n"
               "  { name = libpipewire-module-adapter }\n"
               "  { name = libpipewire-module-link-factory }\n]\n"
               "context.objects = [\n"
               "  { factory = spa-node-factory args = { factory.name = support.node.driver"
               " node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }\n"
               "  { factory = adapter args = { factory.name = support.null-audio-sink"
               " node.name = " +
               Sink +
               " node.description = \"Test sink\" media.class = Audio/Sink"
               " object.linger = true audio.position = [ FL FR ] audio.rate = " +
               QByteArray::number(Rate) + " monitor.channel-volumes = true } }\n]\n";
    }

    static QByteArray managerConfig()
    {
        return "context.properties = { log.level = 1 wireplumber.script-engine = lua-scripting }\n"
               "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert"
               " support.* = support/libspa-support }\n"
               "context.modules = [\n"
               "  { name = libpipewire-module-protocol-native }\n"
               "  { name = libpipewire-module-client-node }\n"
               "  { name = libpipewire-module-client-device }\n"
               "  { name = libpipewire-module-adapter }\n"
               "  { name = libpipewire-module-metadata }\n"
               "  { name = libpipewire-module-session-manager }\n]\n"
               "wireplumber.components = [\n"
               "  { name = libwireplumber-module-lua-scripting, type = module }\n"
               "  { name = main.lua, type = config/lua }\n"
               "  { name = policy.lua, type = config/lua }\n]\n";
    }

    QByteArray dump() const
    {
        QProcess dump;
        dump.setProcessEnvironment(clientEnvironment());
        dump.start("pw-dump", {});
        if (!dump.waitForFinished(5000)) {
            stopProcess(dump);
            return {};
        }
        return dump.readAllStandardOutput();
    }

    std::unique_ptr<PrivateSessionBus> m_bus;
    QProcess m_daemon;
    QProcess m_manager;
    QProcess m_recorder;
    MonitorRecording m_recording;
    QString m_file;
    QString m_runtime;
};
