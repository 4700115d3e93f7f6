#pragma once

#include "presetlist.h"
#include "presetset.h"
#include "soundfontfiles.h"

#include <QByteArray>

#include <fluidsynth.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct PinResult
{
    bool allPinned = true;          // false: the tracks that need the presets must not play
    bool allUnpinned = true;        // false: some are to be unpinned another time
    bool memoryFreed = false;       // something was unpinned or unloaded: memory to give back
    bool soundFontUnusable = false; // its file has changed: allPinned is false
};

// The presets pinned in a synth's fonts of one SoundFont. Samples are read per preset
// (FluidSynth's dynamic sample loading), and a channel that selects a preset whose samples are
// not in memory makes FluidSynth read them in that thread: so every preset a track can select
// is pinned before it plays, off the audio thread. With preset lists (see PresetList), presets
// no loaded font lists come in a font of their own, loaded from a list of what is missing.
class PresetPins
{
public:
    // The SoundFont as the synth loaded it.
    struct Loaded
    {
        fluid_synth_t* synth = nullptr; // the synth's, which outlives these pins
        std::shared_ptr<SoundFontFile> file;
        SoundFontFiles::Abandon abandon;
        QByteArray path;        // for messages
        std::string listedName; // the name a preset list is given under (SoundFontFiles)
        std::optional<PresetList> presetList; // none: the first font lists every preset
        int font = 0;                         // the first font, which holds `base` for good
        PresetSet listed;                     // what it lists
        PresetSet base;                       // what a reset selects
        // Reads no samples while another synth of the file does (an analysis's, beside the
        // device's): what both read at once would be in memory twice.
        bool yields = false;
    };
    explicit PresetPins(Loaded loaded);

    // Pins every preset of `wanted`, and unpins those pinned that are in none of `wanted`,
    // `keep` and the base when no channel holds them (`keep` holds every preset a voice may
    // still sound, whose samples must stay); a font left with nothing pinned goes. Only while
    // no other thread calls into the synth.
    PinResult pin(const PresetSet& wanted, const PresetSet& keep);
    // Any thread.
    PresetSet pinned() const;

    // The SoundFont's preset list cut down to `set`.
    static QByteArray listOf(const PresetList& list, const PresetSet& set);

private:
    struct Font
    {
        int id = 0;
        PresetSet listed;
        PresetSet pinned;
    };
    void pinMissing(const PresetSet& wanted, bool readable, PinResult* result);
    bool loadFont(const PresetSet& presets, PinResult* result);
    void unpinUnneeded(const PresetSet& needed, PinResult* result);
    void unloadEmptyFonts(PinResult* result);
    bool abandoned() const { return m_loaded.abandon && m_loaded.abandon->load(); }

    Loaded m_loaded;
    std::vector<Font> m_fonts; // oldest first; with the whole list, one
    bool m_warnedPresetList = false;
    bool m_warnedUnreadable = false;
    mutable std::mutex m_pinnedMutex; // m_pinned is read by the window's thread
    PresetSet m_pinned;
};
