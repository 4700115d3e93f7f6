#pragma once

#include "keyshift.h"
#include "presetset.h"

#include <array>
#include <atomic>
#include <bitset>
#include <map>

namespace smf {
class Song;
}

// The presets FluidSynth would select for a song from a SoundFont's presets: on every channel,
// every bank and program it can reach, through FluidSynth's substitutes for a missing preset,
// with what resets and GS or XG rhythm-part switches select.
class PresetReach
{
public:
    static constexpr int Channels = 16;
    // What a song can make one channel hold: the banks and programs it asks for, and whether
    // it can be a melodic or a drum channel. Every bank is taken with every program: a
    // superset of what plays, as cheap to find as it is safe, and exact for the files met in
    // practice.
    struct Channel
    {
        std::bitset<PresetSet::Banks> banks;
        std::bitset<PresetSet::Programs> programs;
        bool melodic = false;
        bool drum = false;
        // The notes struck while each program (the key) may have been the channel's. In mono
        // or legato play FluidSynth strikes a note held before again with the preset of the
        // moment.
        std::map<int, NoteSet> notes;
        bool mono = false;
    };
    // What a song's events alone tell, without the SoundFont or the songs before it: found in
    // one walk over every event as its track is made ready (Track::prepare), on the thread
    // that reads the file, so that opening a big one does not hold up the window.
    struct Walk
    {
        std::array<Channel, Channels> channels;
        std::array<std::bitset<128>, Channels> msb, lsb; // the bank selects sent
        bool xg = false;                                 // it can switch to XG's bank select style
        bool tuned = false;                              // it sends a MIDI tuning
    };
    static Walk walk(const smf::Song& song);

    // Keys of the singer's key control, by semitones above KeyShift::MinKey.
    using Keys = std::bitset<KeyShift::MaxKey - KeyShift::MinKey + 1>;
    // `key` and up to `around` semitones either side, within the control's range.
    static Keys keys(int key, int around = 0);

    // Before any other thread asks.
    void setPresent(const PresetSet& present);
    // What a reset selects (piano, standard drums).
    const PresetSet& base() const { return m_base; }
    // Any thread; the songs in the order they are to play. With each preset, the notes it can
    // be struck with: those of the channels that can hold it while it is theirs, at each of
    // `keys` of the singer's key control (see KeyShift; drum parts never move).
    PresetNotes of(const Walk& walk, const Keys& keys) const;
    PresetNotes of(const smf::Song& song, const Keys& at = keys(0)) const
    {
        return of(walk(song), at);
    }

private:
    int pick(int bank, int program, bool drum) const;
    PresetSet selected(const Channel* channels) const;

    PresetSet m_present; // the SoundFont's presets
    PresetSet m_base;
    mutable std::atomic<bool> m_xgSeen{false}; // a song switched to XG's bank select style
    mutable std::atomic<bool> m_tuned{false};  // a song sent a tuning, which later ones may select
};
