#pragma once

#include <QProcess>

// Ends a process that a test started: SIGTERM to its own process id, SIGKILL if it is still
// there after 5 s.
inline void stopProcess(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}
