#include "transport.h"

#include <algorithm>
#include <cstdint>

void Transport::Click(qint16 index)
{
    switch (index) {
    case Start:
        m_host.setCmdEnabled(Start, false);
        m_host.Initialise();
        m_host.setCmdEnabled(Stop, true);
        m_host.setCmdEnabled(Next, true);
        m_host.setCmdEnabled(Forward, true);
        m_host.setCmdEnabled(Restart, true);
        Click(Next);
        break;
    case Stop:
        AutoNext = 0;
        m_host.MCISilence();
        m_host.setCmdEnabled(Stop, false);
        m_host.setCmdEnabled(Next, false);
        m_host.setCmdEnabled(Forward, false);
        m_host.setCmdEnabled(Restart, false);
        m_host.setCmdEnabled(Start, true);
        break;
    case Quit:
        if (m_host.cmdEnabled(Stop)) {
            Click(Stop);
        }
        m_host.endProgram();
        break;
    case Next:
        AutoNext = -1;
        m_host.MCISilence();
        m_host.RandomMidi();
        break;
    case Forward: {
        const qint32 p = m_host.Position();
        const qint32 length = m_host.Length();
        // Sums in 64 bits: a position near the 32-bit limit must not wrap into a jump backwards.
        if (qint64(p) + 100 < qint64(length)) {
            const qint64 q = m_host.Position();
            m_host.setFrom(static_cast<qint32>(std::min<qint64>(q + 100, INT32_MAX)));
            m_host.setCommand(QStringLiteral("Play"));
        } else {
            Click(Next);
        }
        break;
    }
    case Restart:
        m_host.setFrom(0);
        m_host.setCommand(QStringLiteral("Play"));
        break;
    default:
        break;
    }
}
