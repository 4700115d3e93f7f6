#pragma once

// A desktop of the test's own for the built program: a virtual X display (Xvfb), a private
// session bus with the accessibility bus behind it (at-spi2-core's launcher and registry) unless
// asked to go without, a window manager that frames, focuses and activates windows (openbox) if
// asked for, a screen reader's client (atspi.py, over libatspi) to read the program as a person
// using one would, and xdotool to press real keys and ask which window is active. Everything
// is started in a folder of its own and stopped by its process id with the object.
//
//   DesktopSession desktop;
//   if (!desktop.start(DesktopSession::WithWindowManager, &why)) ...
//   desktop.startProgram(folder);
//   QJsonValue tree = desktop.atspi({"tree", "Quavorin"});

#include "sessionbus.h"
#include "stopprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class DesktopSession
{
public:
    enum WindowManager
    {
        NoWindowManager,
        WithWindowManager,
    };
    enum Accessibility
    {
        WithAccessibility,
        NoAccessibility,
    };
    static constexpr int ScreenWidth = 1280;
    static constexpr int ScreenHeight = 1024;

    ~DesktopSession()
    {
        stopWatching();
        stopProcess(m_program);
        stopProcess(m_windowManager);
        stopProcess(m_launcher);
        stopProcess(m_x);
    }

    // What is missing for such a desktop, or empty when everything is there.
    static QString missing()
    {
        const struct
        {
            const char* program;
            const char* package;
        } tools[] = {{"Xvfb", "xvfb"},          {"dbus-daemon", "dbus-daemon"},
                     {"openbox", "openbox"},    {"xwininfo", "x11-utils"},
                     {"xprop", "x11-utils"},    {LauncherPath, "at-spi2-core"},
                     {PythonPath, "python3-gi"}};
        for (const auto& t : tools) {
            const QString path = QString::fromLatin1(t.program);
            if (path.startsWith('/') ? !QFile::exists(path)
                                     : QStandardPaths::findExecutable(path).isEmpty())
                return QStringLiteral("%1 is not installed (%2)").arg(path, t.package);
        }
        QProcess probe;
        probe.start(PythonPath, {"-c", "import gi; gi.require_version('Atspi', '2.0'); "
                                       "from gi.repository import Atspi"});
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
            return QStringLiteral("libatspi's Python binding is not installed (gir1.2-atspi-2.0)");
        return {};
    }

    // Starts the display, the buses and, if asked for, the window manager; on failure says
    // why.
    bool start(WindowManager wm, QString* why, Accessibility a11y = WithAccessibility)
    {
        if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath("bus") ||
            !QDir(m_dir.path()).mkpath("runtime") || !QDir(m_dir.path()).mkpath("home")) {
            *why = QStringLiteral("no temporary folder");
            return false;
        }
        QFile::setPermissions(path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // -displayfd: the server takes a free display and writes its number to our pipe.
        // -noreset: by default the server starts afresh whenever its last client leaves (each
        // xprop here, the accessibility launcher), dropping whoever connects meanwhile: openbox
        // then ended with status 1 and not a word.
        m_x.setStandardErrorFile(QProcess::nullDevice());
        m_x.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                           QStringLiteral("%1x%2x24").arg(ScreenWidth).arg(ScreenHeight),
                           "-nolisten", "tcp", "-noreset"});
        if (m_x.waitForStarted(5000) && m_x.waitForReadyRead(10000))
            m_display = ':' + QString::fromLatin1(m_x.readLine()).trimmed();
        if (m_display.size() < 2) {
            *why = QStringLiteral("Xvfb did not start");
            return false;
        }
        if (!m_bus.start(path("bus"), why))
            return false;
        // The launcher starts the accessibility bus, whose registry it activates on demand.
        if (a11y == WithAccessibility) {
            m_launcher.setProcessEnvironment(environment());
            m_launcher.setStandardOutputFile(QProcess::nullDevice());
            m_launcher.setStandardErrorFile(QProcess::nullDevice());
            m_launcher.start(LauncherPath, {"--launch-immediately"});
            if (!m_launcher.waitForStarted(5000)) {
                *why = QStringLiteral("at-spi-bus-launcher did not start");
                return false;
            }
        }
        if (wm == WithWindowManager) {
            m_windowManager.setProcessEnvironment(environment());
            // What it says goes to a file of the session, for the reason when it fails.
            m_windowManager.setStandardOutputFile(QProcess::nullDevice());
            m_windowManager.setStandardErrorFile(path("openbox.log"));
            m_windowManager.start("openbox", {"--sm-disable"});
            if (!m_windowManager.waitForStarted(5000)) {
                *why = QStringLiteral("openbox did not start");
                return false;
            }
            // It is there once it names itself on the root window. While it runs it is on its
            // way (a loaded machine slows it down); once ended it never will be.
            QDeadlineTimer deadline(10000);
            while (!xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id")) {
                if (m_windowManager.state() == QProcess::NotRunning || deadline.hasExpired()) {
                    *why = windowManagerFailure();
                    return false;
                }
                QTest::qWait(20);
            }
        }
        // The accessibility bus answers once its address can be had.
        if (a11y == WithAccessibility && atspiRaw({"apps"}).isNull()) {
            *why = QStringLiteral("the accessibility bus does not answer: %1").arg(m_lastError);
            return false;
        }
        return true;
    }

    // The session's environment, as a desktop gives it to the programs it starts.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "AT_SPI_BUS_ADDRESS",
                                 "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"})
            env.remove(name);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", m_display);
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_bus.address());
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("HOME", path("home"));
        env.insert("XDG_CONFIG_HOME", path("home/.config"));
        return env;
    }

    QString display() const { return m_display; }
    QString busAddress() const { return m_bus.address(); }
    // The program's settings file (written before it starts, read back after it ends).
    QString settingsFile() const { return path("home/.config/quavorin/quavorin.conf"); }

    // Starts the built program in `folder`, with accessibility on as when a screen reader
    // runs, and waits until its window can be read over the accessibility bus.
    void startProgram(const QString& folder, const QStringList& extraEnvironment = {})
    {
        QProcessEnvironment env = environment();
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        for (const QString& assignment : extraEnvironment)
            env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
        m_program.setProcessEnvironment(env);
        m_program.setWorkingDirectory(folder);
        m_program.setProcessChannelMode(QProcess::SeparateChannels);
        m_program.start(QUAVORIN_PROGRAM, QStringList());
        QVERIFY2(m_program.waitForStarted(), "the program did not start");
        QVERIFY2(!atspi({"tree", "Quavorin"}).isNull(), qPrintable(errors()));
    }
    QProcess& program() { return m_program; }
    QString errors()
    {
        return m_lastError + QString::fromLocal8Bit(m_program.readAllStandardError());
    }

    // Runs the client with `args` and gives its JSON answer; null (and the reason in
    // errors()) when it failed.
    QJsonValue atspi(const QStringList& args) { return atspiRaw(args); }

    // Starts listening for events of the program's objects ("object:text-changed:insert", ...);
    // the events heard come in events() as the client reports them.
    bool watch(const QStringList& eventTypes)
    {
        m_watcher = std::make_unique<QProcess>();
        m_watcher->setProcessEnvironment(environment());
        m_watcher->start(PythonPath,
                         QStringList{QUAVORIN_ATSPI_CLIENT, "watch", "Quavorin"} + eventTypes);
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && m_watcher->state() != QProcess::NotRunning) {
            if (m_watcher->waitForReadyRead(100) && readEvents().contains("ready"))
                return true;
        }
        m_lastError = QString::fromLocal8Bit(m_watcher->readAllStandardError());
        return false;
    }
    // The events heard so far, each one JSON object, in order.
    QList<QJsonObject> events()
    {
        readEvents();
        return m_events;
    }
    void stopWatching()
    {
        if (!m_watcher)
            return;
        m_watcher->closeWriteChannel(); // the client ends with its standard input
        if (!m_watcher->waitForFinished(5000))
            stopProcess(*m_watcher);
        m_watcher.reset();
    }

    // xprop's answer on this display.
    QString xprop(const QStringList& args) const { return tool("xprop", args); }
    QString xwininfo(const QStringList& args) const { return tool("xwininfo", args); }

    // A command's standard output on this desktop, trimmed; empty when it fails.
    QString run(const QString& program, const QStringList& args) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(program, args);
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0)
            return {};
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // The title of the active window, as the window manager tells it.
    QString activeTitle() const { return run("xdotool", {"getactivewindow", "getwindowname"}); }
    // The shown window whose title matches `pattern` (a regular expression); empty if none.
    QString window(const QString& pattern) const
    {
        return run("xdotool", {"search", "--onlyvisible", "--name", pattern}).section('\n', 0, 0);
    }
    // Keys pressed and released on the window that has the focus, in xdotool's names.
    void key(const QString& keys) const { run("xdotool", {"key", "--clearmodifiers", keys}); }

private:
    static constexpr const char* LauncherPath = "/usr/libexec/at-spi-bus-launcher";
    // Debian's Python, which has Debian's binding for libatspi (not one of a user's own).
    static constexpr const char* PythonPath = "/usr/bin/python3";

    QString path(const QString& rel) const { return QDir(m_dir.path()).filePath(rel); }

    // Why openbox has not taken the display: whether it ended, and what it said.
    QString windowManagerFailure()
    {
        QString state = QStringLiteral("still runs");
        if (m_windowManager.state() == QProcess::NotRunning) {
            state = m_windowManager.exitStatus() == QProcess::CrashExit
                        ? QStringLiteral("was killed by signal %1").arg(m_windowManager.exitCode())
                        : QStringLiteral("ended with status %1").arg(m_windowManager.exitCode());
        }
        QFile log(path("openbox.log"));
        const QString said = log.open(QIODevice::ReadOnly)
                                 ? QString::fromLocal8Bit(log.readAll()).trimmed()
                                 : QString();
        return QStringLiteral("openbox did not take the display %1: it %2; it said: %3")
            .arg(m_display, state, said.isEmpty() ? QStringLiteral("nothing") : said);
    }

    QString tool(const QString& program, const QStringList& args) const
    {
        QProcess p;
        p.start(program, QStringList{"-display", m_display} + args);
        if (!p.waitForFinished(10000))
            return {};
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    QJsonValue atspiRaw(const QStringList& args)
    {
        QProcess client;
        client.setProcessEnvironment(environment());
        client.start(PythonPath, QStringList{QUAVORIN_ATSPI_CLIENT} + args);
        if (!client.waitForFinished(30000)) {
            stopProcess(client);
            m_lastError = QStringLiteral("atspi.py %1: no answer").arg(args.join(' '));
            return {};
        }
        m_lastError = QString::fromLocal8Bit(client.readAllStandardError());
        if (client.exitCode() != 0)
            return {};
        const QJsonDocument doc = QJsonDocument::fromJson(client.readAllStandardOutput());
        if (doc.isArray())
            return doc.array();
        return doc.object();
    }

    QString readEvents()
    {
        QString ready;
        while (m_watcher && m_watcher->canReadLine()) {
            const QJsonObject o = QJsonDocument::fromJson(m_watcher->readLine()).object();
            if (o.contains("ready"))
                ready = "ready";
            else
                m_events << o;
        }
        return ready;
    }

    QTemporaryDir m_dir;
    QProcess m_x;
    QString m_display;
    PrivateSessionBus m_bus;
    QProcess m_launcher;
    QProcess m_windowManager;
    QProcess m_program;
    std::unique_ptr<QProcess> m_watcher;
    QList<QJsonObject> m_events;
    QString m_lastError;
};
