#pragma once

#include "presetset.h"

#include <atomic>

namespace smf {
class Song;
}

// The presets FluidSynth would select for a song from a SoundFont's presets: on every channel,
// every bank and program it can reach, through FluidSynth's substitutes for a missing preset,
// with what resets and GS or XG rhythm-part switches select.
class PresetReach
{
public:
    // Before any other thread asks.
    void setPresent(const PresetSet& present);
    // What a reset selects (piano, standard drums).
    const PresetSet& base() const { return m_base; }
    // Any thread. With each preset, the notes it can be struck with: those of the channels
    // that can hold it while it is theirs, at every key the singer's key control can move them
    // to (see KeyShift).
    PresetNotes of(const smf::Song& song) const;

private:
    struct Channel;
    int pick(int bank, int program, bool drum) const;
    void channelsOf(const smf::Song& song, Channel* channels) const;
    PresetSet selected(const Channel* channels) const;

    PresetSet m_present; // the SoundFont's presets
    PresetSet m_base;
    mutable std::atomic<bool> m_xgSeen{false}; // a song switched to XG's bank select style
    mutable std::atomic<bool> m_tuned{false};  // a song sent a tuning, which later ones may select
};
