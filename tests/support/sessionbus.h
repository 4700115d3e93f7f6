#pragma once

#include "stopprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

// A D-Bus session bus of the caller's own: no activation, no other clients, its socket in a
// folder the caller gives; the daemon is stopped by its own process id with the object.
class PrivateSessionBus
{
public:
    ~PrivateSessionBus() { stopProcess(m_daemon); }

    // Starts the daemon and reads its address; on failure says why.
    bool start(const QString& folder, QString* why)
    {
        QFile config(QDir(folder).filePath("bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("cannot write %1").arg(config.fileName());
            return false;
        }
        config.write(
            "<busconfig><type>session</type><listen>unix:dir=" + QFile::encodeName(folder) +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        m_daemon.start("dbus-daemon", {"--config-file=" + config.fileName(), "--print-address",
                                       "--nofork", "--nopidfile"});
        if (!m_daemon.waitForStarted()) {
            *why = QStringLiteral("dbus-daemon is not installed");
            return false;
        }
        if (m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        if (m_address.isEmpty())
            *why = QStringLiteral("dbus-daemon gave no address");
        return !m_address.isEmpty();
    }

    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};
