#include "transport.h"

#include <algorithm>
#include <cstdint>

Transport::Transport(TransportHost& host, QObject* parent) : QObject(parent), m_host(host) {}

void Transport::Click(qint16 index)
{
    ++m_depth;
    run(index);
    if (--m_depth == 0) {
        Q_EMIT actionDone(index);
    }
}

void Transport::run(qint16 index)
{
    switch (index) {
    case Start:
        setState(State::Starting);
        m_host.Initialise();
        setState(State::Running);
        run(Next);
        break;
    case Stop:
        setAutoNext(0);
        m_host.MCISilence();
        setState(State::Idle);
        break;
    case Quit:
        if (m_state == State::Running) {
            run(Stop);
        }
        m_host.endProgram();
        break;
    case Next:
        setAutoNext(-1);
        m_host.MCISilence();
        m_host.RandomMidi();
        break;
    case Forward: {
        const qint32 p = m_host.Position();
        const qint32 length = m_host.Length();
        // Sums in 64 bits: a position near the 32-bit limit must not wrap into a jump backwards.
        if (qint64(p) + 100 < qint64(length)) {
            // The design reads Position again for the jump; the second read stays.
            const qint64 q = m_host.Position();
            playFrom(static_cast<qint32>(std::min<qint64>(q + 100, INT32_MAX)));
        } else {
            run(Next);
        }
        break;
    }
    case Restart:
        playFrom(0);
        break;
    default:
        return;
    }
    // Every action but Quit leaves the device playing or closed (Quit ends everything).
    if (index != Quit) {
        setPaused(false);
    }
}

void Transport::pause()
{
    if (!running() || m_paused) {
        return;
    }
    m_host.setCommand(QStringLiteral("Pause"));
    setPaused(m_host.trackPaused());
}

void Transport::resume()
{
    if (!m_paused) {
        return;
    }
    m_host.setCommand(QStringLiteral("Resume"));
    setPaused(m_host.trackPaused());
}

void Transport::togglePause()
{
    if (m_paused) {
        resume();
    } else {
        pause();
    }
}

void Transport::seek(qint64 positionMs, BeyondEnd beyond)
{
    if (!running()) {
        return;
    }
    const qint32 length = m_host.Length();
    if (positionMs <= length) {
        playFrom(static_cast<qint32>(std::max<qint64>(positionMs, 0)));
    } else if (beyond == BeyondEnd::Next) {
        Click(Next);
    }
}

// The jump of ">>", "|<" and a seek: From, then "Play", which chases the state before the new
// place and ends a pause.
void Transport::playFrom(qint32 positionMs)
{
    m_host.setFrom(positionMs);
    m_host.setCommand(QStringLiteral("Play"));
    setPaused(false);
    Q_EMIT seeked(positionMs);
}

void Transport::setState(State state)
{
    if (state == m_state) {
        return;
    }
    const bool wasRunning = running();
    m_state = state;
    Q_EMIT stateChanged(state);
    if (running() != wasRunning) {
        Q_EMIT runningChanged(running());
    }
}

void Transport::setPaused(bool paused)
{
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
    Q_EMIT pausedChanged(paused);
}

void Transport::setAutoNext(qint16 value)
{
    if (value == m_autoNext) {
        return;
    }
    m_autoNext = value;
    Q_EMIT autoNextChanged(value);
}
