#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <sys/types.h>

// How the program's threads are scheduled: the audio thread ahead of everything else, the
// background work behind it.
namespace ThreadPriority {

// The calling thread, for the rest of its life, takes CPU time behind every other thread (nice
// 19, SCHED_BATCH) and disk time only when nothing else wants it (the idle I/O class). Called
// once at the start of each background thread: whatever such a thread does can then never take
// a core from the sound, and takes little from the window.
void makeIdle();

// The kernel's id of the calling thread.
pid_t currentThreadId();

struct Outcome
{
    bool realtime = false;
    int policy = 0;   // SCHED_OTHER, SCHED_FIFO, SCHED_RR
    int priority = 0; // the real-time priority, when real time
    int nice = 0;     // the nice level otherwise
    QString line;     // what it came to, and why, for the diagnostics
};

// Gives the thread `tid` of this process real-time priority: kept where it has it already
// (its audio driver's own), else SCHED_FIFO where the limits allow it, else through
// RealtimeKit on the system bus (RLIMIT_RTTIME set as it asks), else a higher nice level, and
// says why it did not get real time. `what` names the thread in the outcome's line. Blocks on
// the system bus for up to a few seconds: never called on the audio thread itself.
Outcome raise(pid_t tid, const char* what);

// Writes the outcome's line to the diagnostics, unless it was written before: an output opened
// again at every Start says it once.
void report(const Outcome& outcome);

} // namespace ThreadPriority

// How long the audio callback runs, and how long between two of its calls: written by the
// audio thread into atomics (no lock, no call but the clock's), read and reset from another.
class CallbackTimes
{
public:
    static CallbackTimes& instance();

    // The audio thread: a callback that began at `beginNs` and ended at `endNs` (steady clock).
    void record(int64_t beginNs, int64_t endNs)
    {
        raiseTo(m_longestRunNs, endNs - beginNs);
        const int64_t last = m_lastBeginNs.exchange(beginNs, std::memory_order_relaxed);
        if (last)
            raiseTo(m_longestIntervalNs, beginNs - last);
        m_calls.fetch_add(1, std::memory_order_relaxed);
    }
    // A new stream: the time before its first call is no interval.
    void restart() { m_lastBeginNs.store(0, std::memory_order_relaxed); }

    struct Window
    {
        int64_t longestRunNs = 0;
        int64_t longestIntervalNs = 0;
        uint64_t calls = 0;
    };
    // The figures since the last take, which starts a new window.
    Window take()
    {
        return {m_longestRunNs.exchange(0, std::memory_order_relaxed),
                m_longestIntervalNs.exchange(0, std::memory_order_relaxed),
                m_calls.exchange(0, std::memory_order_relaxed)};
    }

private:
    static void raiseTo(std::atomic<int64_t>& a, int64_t v)
    {
        int64_t seen = a.load(std::memory_order_relaxed);
        while (v > seen && !a.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
        }
    }
    std::atomic<int64_t> m_longestRunNs{0};
    std::atomic<int64_t> m_longestIntervalNs{0};
    std::atomic<int64_t> m_lastBeginNs{0};
    std::atomic<uint64_t> m_calls{0};
};
