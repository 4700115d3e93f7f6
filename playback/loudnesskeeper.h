#pragma once

#include "trackreader.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct Track;

// Each track's gain to the target loudness, found away from the window and the sound: one
// worker thread at idle priority measures the files asked for (LoudnessAnalysis, within its
// time budget) and keeps the figures in memory and in the cache (LoudnessCache). The owner asks
// for what is known on its own thread and hears of each new figure through a callback. The
// worker keeps its state alive itself: going asks it to stop and does not wait for it (a
// SoundFont's loading under way, some 50 ms, cannot be cut short).
class LoudnessKeeper
{
public:
    // `cachePath`: empty for the standard place, "none" for figures in memory only.
    explicit LoudnessKeeper(QString cachePath = {});
    ~LoudnessKeeper();
    LoudnessKeeper(const LoudnessKeeper&) = delete;
    LoudnessKeeper& operator=(const LoudnessKeeper&) = delete;

    // Once the device's SoundFont has loaded (empty: none, so no figures): the worker renders
    // with the same one. Any thread.
    void setSoundFont(const QByteArray& path);
    // Called on the worker thread with the path of each file whose figure has just become
    // known, under the keeper's lock: it must only post the news on.
    void setOnKnown(std::function<void(const QByteArray& path)> onKnown);

    // The gain (dB) that brings the file at `path` (native bytes) to the target, when its
    // figure is known for the file as it is on disk now.
    std::optional<double> knownGainDb(const QByteArray& path) const;
    // Measures the file at `path` soon; `first` puts it before any other waiting. The file is
    // read only when `read` has no bytes, and parsed only when `track` has gone by the time
    // its turn comes: the keeper holds neither the track nor the song of a file while it waits.
    // A file already known, waiting or being measured is not asked twice.
    void request(const QByteArray& path, std::shared_ptr<const Track> track, bool first,
                 FileRead read = {});
    // For tests and benchmarks: blocks until nothing waits or is measured, or `timeoutMs`.
    bool waitIdle(int timeoutMs) const;

private:
    struct State;
    std::shared_ptr<State> d;
};
