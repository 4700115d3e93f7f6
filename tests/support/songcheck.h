#pragma once

// What must hold for every song that the reader returns and every track made from it,
// whatever the file was: the reader's tests, the fuzz targets and the replay of fuzz findings
// all check it. Needs the playback library's private headers (quavorin_playback_internal).

#include "sequencer.h"
#include "smf.h"

#include <cstdint>
#include <optional>
#include <string>

// Empty when all holds for `song`, else what does not. With the size of the file that it was
// read from, also that it holds no more than the file could.
inline std::string songFault(const smf::Song& song, std::optional<size_t> fileSize = {})
{
    if (song.events.empty())
        return "no events";
    if (fileSize && (song.payload.size() > *fileSize || song.events.size() > *fileSize / 2))
        return "more held than the file holds";
    if (song.lastTick != song.events.back().tick)
        return "last tick is not the last event's";
    if (song.tempo.empty() || song.tempo.front().tick != 0)
        return "tempo map does not start at 0";
    for (size_t i = 1; i < song.tempo.size(); ++i) {
        if (song.tempo[i].tick <= song.tempo[i - 1].tick)
            return "tempo map out of order";
    }
    int64_t lastFrame = 0;
    int64_t lastMs = 0;
    for (size_t i = 0; i < song.events.size(); ++i) {
        const smf::Event& e = song.events[i];
        const std::string event = "event " + std::to_string(i);
        if (i > 0 && e.tick < song.events[i - 1].tick)
            return event + " out of order";
        if (uint64_t(e.offset) + e.size > song.payload.size())
            return event + " payload outside";
        if (e.status < 0xF0 && ((e.a | e.b) & 0x80))
            return event + " data byte above 0x7F";
        const int64_t frame = song.frameAt(e.tick, 44100);
        const int64_t ms = song.msAt(e.tick);
        if (frame < lastFrame || ms < lastMs)
            return event + ": time runs backwards";
        lastFrame = frame;
        lastMs = ms;
    }
    if (song.lengthMs() != lastMs)
        return "length is not the last event's time";
    for (const smf::Text& t : song.texts) {
        if (t.tick > song.lastTick)
            return "text after the last event";
    }
    return {};
}

// Empty when all holds for a track prepared from a song, else what does not.
inline std::string trackFault(const Track& track)
{
    const size_t n = track.song.events.size();
    if (track.frames.size() != n || track.supersededBy.size() != n)
        return "tables of the wrong size";
    if (track.lengthMs < 0 || track.endFrame < 0)
        return "negative length";
    for (size_t i = 0; i < n; ++i) {
        if (track.frames[i] < 0 || (i > 0 && track.frames[i] < track.frames[i - 1]))
            return "frames out of order";
    }
    return {};
}
