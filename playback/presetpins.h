#pragma once

#include "presetlist.h"
#include "presetset.h"
#include "soundfontfiles.h"

#include <QByteArray>

#include <cstdint>

#include <fluidsynth.h>

#include <map>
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

// When a font's listing of a preset that a newer font lists again may go: replaced at `now`, it
// goes once `now < ended` (PresetPinner: the request submitted then, and the one before which
// every request's voices have ended). By default at once.
struct PinSettling
{
    uint64_t now = 0;
    uint64_t ended = UINT64_MAX;
};

// The presets pinned in a synth's fonts of one SoundFont. Samples are read per preset
// (FluidSynth's dynamic sample loading), and a channel that selects a preset whose samples are
// not in memory makes FluidSynth read them in that thread: so every preset a track can select
// is pinned before it plays, off the audio thread. With preset lists (see PresetList), a font
// lists each preset with only the zones that the notes of the tracks wanting it can sound, and
// presets no loaded font lists with zones enough come in a font of their own, loaded from a
// list of what is missing. FluidSynth takes a preset from the newest font that lists it: that
// listing is the one kept pinned, and the older ones go once no voice can still sound them.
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
        int font = 0;                         // the first font
        PresetSet listed;                     // what it lists
        bool baseEmpty = false;               // it lists `base` with no zones
        PresetSet base;                       // what a reset selects
        // Reads no samples while another synth of the file does (an analysis's, beside the
        // device's): what both read at once would be in memory twice.
        bool yields = false;
    };
    explicit PresetPins(Loaded loaded);

    // Pins every preset of `wanted` with the zones of its notes, and unpins those pinned that
    // are in none of `wanted`, `keep` and the base when no channel holds them (`keep` holds
    // every preset a voice may still sound, whose samples must stay); a font left with
    // nothing pinned goes. Only while no other thread calls into the synth.
    PinResult pin(const PresetNotes& wanted, const PresetNotes& keep, PinSettling settling = {});
    // At rest, once no voice sounds and every channel has been reset: back to what the load
    // left, what a reset selects pinned in the first font and no other font loaded (the base
    // presets a track listed again with its zones go with theirs). Nothing once the file has
    // changed on disk (soundFontUnusable). Only while no other thread calls into the synth.
    PinResult rest();
    // Any thread.
    PresetSet pinned() const;
    // Whether every preset of `wanted` is pinned with the zones of its notes; any thread.
    bool covers(const PresetNotes& wanted) const;

    // The SoundFont's preset list cut down to `set`, each preset to `zones` of it where given.
    using ZoneMap = std::map<int, PresetList::Zones>; // by PresetNotes::key; none: all zones
    static QByteArray listOf(const PresetList& list, const PresetSet& set,
                             const ZoneMap& zones = {});

private:
    struct Font
    {
        int id = 0;
        PresetSet listed;
        PresetSet pinned;
        ZoneMap zones; // of the presets listed with only some zones
        // PinSettling::now as a newer font listed them again, by preset
        std::map<int, uint64_t> replacedAt;
    };
    using Coverage = std::map<int, std::optional<PresetList::Zones>>; // none: all zones
    std::optional<PresetList::Zones> zonesOf(const PresetNotes& notes, int bank, int program) const;
    static bool holds(const Font& font, int bank, int program,
                      const std::optional<PresetList::Zones>& zones);
    void pinMissing(const PresetNotes& wanted, const PresetNotes& needed, bool readable,
                    PinSettling settling, PinResult* result);
    bool loadFont(const PresetSet& presets, const ZoneMap& zones, PinSettling settling,
                  PinResult* result);
    void takeNewestListings();
    void select(int channel, int font, int bank, int program);
    void unpinUnneeded(const PresetSet& needed, PinSettling settling, PinResult* result);
    void unloadEmptyFonts(PinResult* result);
    void publish();
    bool abandoned() const { return m_loaded.abandon && m_loaded.abandon->load(); }

    Loaded m_loaded;
    std::vector<Font> m_fonts; // oldest first; with the whole list, one
    bool m_warnedPresetList = false;
    bool m_warnedUnreadable = false;
    mutable std::mutex m_pinnedMutex; // m_pinned and m_coverage are read by the window's thread
    PresetSet m_pinned;
    Coverage m_coverage; // the zones of each preset pinned in the newest font listing it
};
