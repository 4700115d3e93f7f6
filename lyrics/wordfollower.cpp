#include "wordfollower.h"

#include <algorithm>

WordFollower::Look WordFollower::look(const Lyrics& lyrics, const Reading& reading)
{
    const int64_t heard = reading.positionMs - reading.latencyMs;
    Look look;
    look.sung = lyrics.syllableAt(heard);
    // Held by a pause, the position does not move: nothing to look at until it ends.
    if (!reading.moving)
        return look;
    // Look again when the next syllable is due, or a little later to catch a jump.
    look.waitMs = ResyncMs;
    const auto& syllables = lyrics.syllables();
    if (size_t(look.sung + 1) < syllables.size()) {
        // The wait is wall time; the syllables' times are the song's.
        const int64_t due =
            (syllables[size_t(look.sung + 1)].ms - heard) * 100 / std::max(1, reading.tempoPercent);
        look.waitMs =
            int(due > SettleMs + FineMs ? std::min<int64_t>(due - SettleMs, ResyncMs) : FineMs);
    }
    return look;
}

WordFollower::WordFollower(Clock clock, QObject* parent)
    : WordFollower(std::move(clock), nullptr, parent)
{
}

WordFollower::WordFollower(Clock clock, Schedule schedule, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_schedule(std::move(schedule))
{
    if (m_schedule)
        return;
    m_due.setSingleShot(true);
    m_due.setTimerType(Qt::PreciseTimer);
    connect(&m_due, &QTimer::timeout, this, &WordFollower::follow);
    m_schedule = [this](int ms) {
        if (ms < 0)
            m_due.stop();
        else
            m_due.start(ms);
    };
}

void WordFollower::setLyrics(std::shared_ptr<const Lyrics> lyrics)
{
    m_lyrics = std::move(lyrics);
}

void WordFollower::follow()
{
    if (!m_lyrics || m_lyrics->isEmpty())
        return;
    const std::optional<Reading> reading = m_clock();
    if (!reading)
        return;
    const Look next = look(*m_lyrics, *reading);
    Q_EMIT heard(next.sung, reading->positionMs - reading->latencyMs);
    m_schedule(next.waitMs);
}

void WordFollower::stop()
{
    m_schedule(-1);
}
