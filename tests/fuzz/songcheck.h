/*
 * Checks a parsed song and a track against fixed rules and returns the text of the first one
 * broken. songFault walks the events once, carrying the last tick, frame and time along;
 * trackFault walks the frame table made for the same events.
 */
#pragma once

#include "sequencer.h"
#include "smf.h"

// What must hold for every song that the reader returns and every track made from it,
// whatever the file was. Null when all holds, else what does not.
inline const char* songFault(const smf::Song& song)
{
    // Has to come first, since back() below is undefined on an empty container.
    if (song.events.empty())
        return "no events";
    if (song.lastTick != song.events.back().tick)
        return "last tick is not the last event's";
    if (song.tempo.empty() || song.tempo.front().tick != 0)
        return "tempo map does not start at 0";
    int64_t lastFrame = 0;
    int64_t lastMs = 0;
    uint64_t lastTick = 0;
    for (const smf::Event& e : song.events) {
        if (e.tick < lastTick)
            return "events out of order";
        // Widened before the addition, so that a large offset and size cannot wrap round in 32
        // bits and pass.
        if (uint64_t(e.offset) + e.size > song.payload.size())
            return "payload outside";
        const int64_t frame = song.frameAt(e.tick, 44100);
        const int64_t ms = song.msAt(e.tick);
        // Equal times pass, as in a chord; starting from 0 also catches a negative time.
        if (frame < lastFrame || ms < lastMs)
            return "time runs backwards";
        lastTick = e.tick;
        lastFrame = frame;
        lastMs = ms;
    }
    if (song.lengthMs() != lastMs)
        return "length is not the last event's time";
    for (const smf::Text& t : song.texts)
        if (t.tick > song.lastTick)
            return "text after the last event";
    return nullptr;
}

inline const char* trackFault(const Track& track)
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
    return nullptr;
}
