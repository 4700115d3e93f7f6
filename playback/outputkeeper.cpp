#include "outputkeeper.h"

#include "logging.h"

#include <chrono>

OutputKeeper::OutputKeeper(Sequencer& sequencer, int graceMs, std::function<void()> released)
    : m_sequencer(sequencer), m_released(std::move(released))
{
    m_grace.setSingleShot(true);
    m_grace.setInterval(graceMs);
    QObject::connect(&m_grace, &QTimer::timeout, [this] {
        if (m_released)
            m_released();
        tell(false);
    });
}

OutputKeeper::~OutputKeeper()
{
    m_output.reset(); // stops the render thread before anything it uses goes
}

void OutputKeeper::setWanted(bool wanted)
{
    if (wanted) {
        m_grace.stop();
        tell(true);
    } else if (m_told && !m_grace.isActive()) {
        m_grace.start();
    }
}

void OutputKeeper::retryNow()
{
    {
        std::lock_guard lock(m_mutex);
        m_retry = true;
    }
    m_request.notify_all();
}

void OutputKeeper::tell(bool wanted)
{
    if (wanted == m_told)
        return;
    m_told = wanted;
    {
        std::lock_guard lock(m_mutex);
        m_wanted = wanted;
    }
    m_request.notify_all();
}

QString OutputKeeper::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

int OutputKeeper::latencyFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_latencyFrames;
}

void OutputKeeper::quit()
{
    {
        std::lock_guard lock(m_mutex);
        m_quitting = true;
    }
    m_quitNow.store(true);
    m_request.notify_all();
}

// A try to open the real output that fails costs a millisecond or so; a real output in use is
// looked at every WatchInterval for a loss.
void OutputKeeper::serve(fluid_synth_t* synth)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto RetryInterval = std::chrono::seconds(1);
    constexpr auto WatchInterval = std::chrono::milliseconds(50);
    auto nextTry = Clock::now();

    std::unique_lock lock(m_mutex);
    while (!m_quitting) {
        const auto now = Clock::now();
        if (!m_wanted) {
            if (m_output) {
                lock.unlock();
                close();
                lock.lock();
            } else {
                m_request.wait(lock);
            }
            continue;
        }
        const bool lost = m_output && m_output->isLost(now);
        if (!m_output || lost || (m_fallback && (m_retry || now >= nextTry))) {
            m_retry = false;
            lock.unlock();
            open(synth, lost);
            lock.lock();
            nextTry = Clock::now() + RetryInterval;
        } else if (m_output->isHeard()) {
            m_retry = false;
            m_request.wait_for(lock, WatchInterval);
        } else if (m_fallback) {
            m_request.wait_until(lock, nextTry);
        } else {
            m_request.wait(lock);
        }
    }
    lock.unlock();
    m_output.reset();
}

// Says each change of output once, and a failure to open a real one once for a run of tries
// that fail.
void OutputKeeper::open(fluid_synth_t* synth, bool lost)
{
    const QString before = m_output ? m_output->name() : QString();
    // A lost output goes to the silent clock at once: its server is gone or going, and the
    // tries every second bring the sound back.
    const QStringList failed =
        switchOutput(m_output, m_sequencer, lost ? nullptr : synth, m_quitNow);
    m_fallback = synth && !m_output->isHeard();
    const QString now = m_output->name();
    publish();
    if (lost)
        qCWarning(lcSound, "the %s output stopped; playing through %s", qPrintable(before),
                  qPrintable(now));
    else if (m_fallback && !m_failing)
        qCWarning(lcSound, "no audio output could be opened (tried %s); playing silently",
                  qPrintable(failed.join(QStringLiteral(", "))));
    else if (now != before)
        qCInfo(lcSound, "playing through %s", qPrintable(now));
    m_failing = m_fallback;
}

void OutputKeeper::close()
{
    m_output.reset();
    publish();
    m_fallback = false;
    qCInfo(lcSound, "audio output closed");
}

void OutputKeeper::publish()
{
    std::lock_guard lock(m_mutex);
    m_name = m_output ? m_output->name() : QString();
    m_latencyFrames = m_output ? m_output->latencyFrames() : 0;
}
