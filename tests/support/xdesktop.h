#pragma once

#include "stopprocess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

// A virtual X display with a window manager that frames, focuses and activates windows as a
// desktop does (Xvfb and openbox), and xdotool to press real keys on it and ask which window
// is active. Both servers are stopped by their own process ids with the object.
class XDesktop
{
public:
    ~XDesktop()
    {
        stopProcess(m_wm);
        stopProcess(m_x);
    }

    // Starts the display and the window manager, and waits until the manager has taken the
    // screen; on failure says why.
    bool start(QString* why)
    {
        // -displayfd: the server takes a free display and writes its number to our pipe.
        m_x.setStandardErrorFile(QProcess::nullDevice());
        m_x.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        if (!m_x.waitForStarted(5000)) {
            *why = QStringLiteral("Xvfb is not installed (xvfb)");
            return false;
        }
        if (m_x.waitForReadyRead(10000))
            m_display = ':' + QString::fromLatin1(m_x.readLine()).trimmed();
        if (m_display.size() < 2) {
            *why = QStringLiteral("Xvfb did not start");
            return false;
        }
        m_wm.setProcessEnvironment(environment());
        m_wm.setProcessChannelMode(QProcess::MergedChannels);
        m_wm.start("openbox", {"--sm-disable"});
        if (!m_wm.waitForStarted(5000)) {
            *why = QStringLiteral("openbox is not installed (openbox)");
            return false;
        }
        // The manager has the screen once it names itself on the root window.
        const QDeadlineTimer deadline(10000);
        while (!run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id")) {
            if (m_wm.state() != QProcess::Running || deadline.hasExpired()) {
                *why =
                    QStringLiteral("openbox did not start: ") + QString::fromUtf8(m_wm.readAll());
                return false;
            }
            QThread::msleep(20);
        }
        if (run("xdotool", {"version"}).isEmpty()) {
            *why = QStringLiteral("xdotool is not installed (xdotool)");
            return false;
        }
        return true;
    }

    QString display() const { return m_display; }

    // The environment of a program on this display, nothing of another desktop in it.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            env.remove(name);
        env.insert("DISPLAY", m_display);
        return env;
    }

    // A command's standard output, trimmed; empty when it fails.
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
    QProcess m_x;
    QProcess m_wm;
    QString m_display;
};
