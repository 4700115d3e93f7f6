#pragma once

#include "lyrics.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Which syllable of a track's words is heard, looked at again when the next one is due (and
// whenever the owner asks, at each status report), so nothing counts time of its own. What is
// heard is the device's position less its output's latency, read from a clock at each look.
class WordFollower : public QObject
{
    Q_OBJECT
public:
    static constexpr int ResyncMs = 100; // the longest wait between two looks at the device
    // The device's position moves on a period of the audio output at a time (about 12 ms), so
    // a wait for the whole distance to the next syllable can oversleep the step that reaches
    // it: the last SettleMs before it are looked at every FineMs instead.
    static constexpr int SettleMs = 12;
    static constexpr int FineMs = 2;

    // The device as a look finds it.
    struct Reading
    {
        int64_t positionMs = 0;
        int latencyMs = 0;
        bool moving = false;    // playing, not held by a pause nor at its end
        int tempoPercent = 100; // how fast song time runs against the wall clock
    };
    // Nothing when no track is open.
    using Clock = std::function<std::optional<Reading>()>;
    // Asks for a look in `ms`, or for none when `ms` is negative. By default a precise
    // single-shot timer of the follower's own.
    using Schedule = std::function<void(int ms)>;

    // Where the heard position stands among `syllables`: the syllable heard (-1 before the
    // first), and the wait until the next look (-1: none, the position does not move).
    struct Look
    {
        int sung = -1;
        int waitMs = -1;
        bool operator==(const Look&) const = default;
    };
    static Look look(const Lyrics& lyrics, const Reading& reading);

    explicit WordFollower(Clock clock, QObject* parent = nullptr);
    WordFollower(Clock clock, Schedule schedule, QObject* parent = nullptr);

    void setLyrics(std::shared_ptr<const Lyrics> lyrics);
    // Looks now: signals the syllable heard and asks for the next look. With no words, or no
    // track open, nothing changes (after Stop the last words stay as they were).
    void follow();
    // No look is due until the next follow().
    void stop();

Q_SIGNALS:
    // The syllable heard, and the time heard (the position less the latency), in ms.
    void heard(int syllable, qint64 heardMs);

private:
    Clock m_clock;
    Schedule m_schedule;
    QTimer m_due;
    std::shared_ptr<const Lyrics> m_lyrics;
};
