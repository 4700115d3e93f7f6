#pragma once

#include "stopprocess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <unistd.h>

// RealtimeKit as a desktop runs it, on a system bus of the caller's own: dbus-daemon with the
// system bus's policies as installed (/usr/share/dbus-1/system.d), polkitd with the actions as
// installed, and rtkit-daemon, each the distribution's own program. Only root starts them (the
// daemons drop their privileges themselves). Clients find the bus in DBUS_SYSTEM_BUS_ADDRESS;
// it listens on an abstract socket, which every user of the machine reaches whatever the
// folder's permissions.
//
// On a desktop polkit grants RealtimeKit's actions to a user with an active session, which
// logind tells it; without logind there is no session, and polkit would refuse everyone. A
// polkit rule stands in for the session: it grants the actions to the one user named. polkitd
// reads rules from /etc/polkit-1/rules.d only, so it runs in a mount namespace of its own, with
// the rule's folder mounted there; nothing of the machine's own changes. rtkit-daemon needs no
// option for a container but one (see start()): it chroots, drops its privileges and runs its
// canary as on a desktop.
class PrivateRealtimeKit
{
public:
    static constexpr const char* Service = "org.freedesktop.RealtimeKit1";

    ~PrivateRealtimeKit() { stop(); }

    // Starts the three and waits until RealtimeKit answers on the bus; on failure says why.
    // `user` is the one that polkit lets ask RealtimeKit (empty: nobody may), for the actions
    // whose ids begin with `actions` (both by default, or "...acquire-high-priority" alone);
    // `rtkitArguments` go to rtkit-daemon.
    bool start(const QString& folder, const QString& user, const QStringList& rtkitArguments,
               QString* why,
               const QString& actions = QStringLiteral("org.freedesktop.RealtimeKit1."))
    {
        if (::geteuid() != 0) {
            *why = QStringLiteral("the system bus's daemons start only as root");
            return false;
        }
        for (const char* tool : {Daemon, Polkitd, "dbus-daemon", "unshare", "mount"}) {
            if (!QFile::exists(QLatin1String(tool)) &&
                QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
                *why = QStringLiteral("%1 is not installed (rtkit, polkitd, dbus-daemon)")
                           .arg(QLatin1String(tool));
                return false;
            }
        }
        const QDir dir(folder);
        dir.mkpath("rules");
        m_address = "unix:abstract=" + dir.filePath("system_bus_socket");
        const QByteArray rule =
            user.isEmpty() ? QByteArray("// nobody may\n")
                           : "polkit.addRule(function(action, subject) {\n"
                             "    if (action.id.indexOf(\"" +
                                 actions.toUtf8() + "\") == 0 && subject.user == \"" +
                                 user.toUtf8() + "\")\n        return polkit.Result.YES;\n});\n";
        if (!write(dir.filePath("bus.conf"), busConfig(m_address)) ||
            !write(dir.filePath("rules/60-realtime.rules"), rule) ||
            !QFile::setPermissions(dir.filePath("rules"), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ExeOwner | QFile::ReadOther |
                                                              QFile::ExeOther)) {
            *why = QStringLiteral("cannot write the configuration in %1").arg(folder);
            return false;
        }
        // As root it says that it may not raise its file limit: not worth a line.
        m_bus.setProcessChannelMode(QProcess::MergedChannels);
        m_bus.start("dbus-daemon",
                    {"--config-file=" + dir.filePath("bus.conf"), "--nofork", "--nopidfile"});
        if (!m_bus.waitForStarted(5000)) {
            *why = QStringLiteral("dbus-daemon cannot be started here");
            return false;
        }
        m_connection = QStringLiteral("quavorin-system-bus-%1").arg(m_bus.processId());
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connection);
        for (QDeadlineTimer deadline(5000); !bus.isConnected(); QThread::msleep(10)) {
            if (m_bus.state() != QProcess::Running || deadline.hasExpired()) {
                *why = QStringLiteral("the private system bus did not come up: %1")
                           .arg(QString::fromLocal8Bit(m_bus.readAll()).trimmed());
                return false;
            }
            QDBusConnection::disconnectFromBus(m_connection);
            bus = QDBusConnection::connectToBus(m_address, m_connection);
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", m_address);
        m_polkit.setProcessEnvironment(env);
        m_polkit.setProcessChannelMode(QProcess::MergedChannels);
        // unshare execs the shell, which execs polkitd: one process id throughout.
        m_polkit.start("unshare",
                       {"--mount", "sh", "-c",
                        "mount --bind \"$0\" /etc/polkit-1/rules.d && exec \"$1\" --no-debug",
                        dir.filePath("rules"), QLatin1String(Polkitd)});
        if (!waitForName(bus, m_polkit, "org.freedesktop.PolicyKit1")) {
            *why = QStringLiteral("polkitd did not come up with its rule (a mount namespace "
                                  "needs CAP_SYS_ADMIN): %1")
                       .arg(QString::fromLocal8Bit(m_polkit.readAll()).trimmed());
            return false;
        }
        m_rtkit.setProcessEnvironment(env);
        m_rtkit.setProcessChannelMode(QProcess::MergedChannels);
        // It would limit its own user to its own few threads (RLIMIT_NPROC): a second one
        // beside the machine's own, or another test's, could not start its threads.
        m_rtkit.start(QLatin1String(Daemon),
                      QStringList{"--stderr", "--no-limit-resources"} + rtkitArguments);
        if (!waitForName(bus, m_rtkit, Service)) {
            *why = QStringLiteral("rtkit-daemon did not come up: %1").arg(log());
            return false;
        }
        return true;
    }

    // What clients put in DBUS_SYSTEM_BUS_ADDRESS.
    QString address() const { return m_address; }
    qint64 processId() const { return m_rtkit.processId(); }
    // What rtkit-daemon said so far.
    QString log()
    {
        // What the pipe holds now, also where no event loop has run.
        if (m_rtkit.isOpen()) {
            while (m_rtkit.waitForReadyRead(0)) {
            }
            m_log += QString::fromLocal8Bit(m_rtkit.readAll());
        }
        return m_log.trimmed();
    }

    // RealtimeKit goes away; the bus and polkit stay.
    void stopRealtimeKit()
    {
        log();
        stopProcess(m_rtkit);
    }
    void stop()
    {
        stopRealtimeKit();
        stopProcess(m_polkit);
        if (!m_connection.isEmpty())
            QDBusConnection::disconnectFromBus(m_connection);
        m_connection.clear();
        stopProcess(m_bus);
    }

private:
    static constexpr const char* Daemon = "/usr/libexec/rtkit-daemon";
    static constexpr const char* Polkitd = "/usr/lib/polkit-1/polkitd";

    static bool write(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    }

    // A system bus: nothing is sent to a service unless its own policy file allows it, as the
    // system's bus does (/usr/share/dbus-1/system.conf); no activation.
    static QByteArray busConfig(const QString& address)
    {
        return "<busconfig><type>system</type><listen>" + address.toUtf8() +
               "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
               "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
               "<allow send_destination=\"org.freedesktop.DBus\"/></policy>\n"
               "<includedir>/usr/share/dbus-1/system.d</includedir></busconfig>\n";
    }

    static bool waitForName(QDBusConnection& bus, QProcess& owner, const char* name)
    {
        if (!owner.waitForStarted(5000))
            return false;
        for (QDeadlineTimer deadline(10000);
             !bus.interface()->isServiceRegistered(QLatin1String(name)); QThread::msleep(20)) {
            if (owner.state() != QProcess::Running || deadline.hasExpired())
                return false;
        }
        return true;
    }

    QProcess m_bus;
    QProcess m_polkit;
    QProcess m_rtkit;
    QString m_address;
    QString m_connection;
    QString m_log;
};
