#pragma once

#include "fluidptr.h"
#include "presetpins.h"
#include "presetreach.h"
#include "presetset.h"
#include "soundfontfiles.h"

#include <QByteArray>
#include <QString>

#include <fluidsynth.h>

#include <atomic>
#include <memory>
#include <string>

// A FluidSynth synthesizer and its settings: the program's one, or a loudness analysis's. The synth
// is built at once; the SoundFont is loaded later (loadSoundFont, on a thread of the caller's
// choice) and nothing else may touch the synth while that runs.
class Synth
{
public:
    static constexpr int SampleRate = 44100;
    static constexpr int PeriodFrames = 512;

    // `sampleRate`: the program's, or another for an analysis of its own.
    explicit Synth(int sampleRate = SampleRate);
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    fluid_settings_t* settings() const { return m_settings.get(); }
    fluid_synth_t* synth() const { return m_synth.get(); }
    bool isValid() const { return m_synth != nullptr; }

    // Loads the SoundFont at `path` (native bytes); on failure says why in `error` (empty
    // when the load was abandoned).
    bool loadSoundFont(const QByteArray& path, QString* error);
    bool hasSoundFont() const { return m_pins != nullptr; }

    // Any thread: every read of the SoundFont for this synth fails from now on, so that a load
    // or a pin under way ends at its next read and nothing more is loaded (used when the
    // program quits).
    void abandonLoad() { m_abandon->store(true); }
    bool abandoned() const { return m_abandon->load(); }
    // Any thread: the SoundFont's file has changed on disk since it loaded (written over in
    // place, cut short, touched): nothing more is read from it, what is pinned plays on, and
    // no preset can be pinned any more. Said once, as a warning, when it is noticed.
    bool soundFontUnusable() const;

    // What FluidSynth would select for a song from the SoundFont; once it is loaded.
    const PresetReach& reach() const { return m_reach; }
    // What a reset selects (piano, standard drums): always pinned in the newest font listing it.
    const PresetSet& basePresets() const { return m_reach.base(); }
    // See PresetPins::pin; nothing before the SoundFont is loaded.
    PinResult pinPresets(const PresetNotes& wanted, const PresetNotes& keep,
                         PinSettling settling = {});
    // See PresetPins::rest.
    PinResult restPresets();
    PresetSet pinnedPresets() const;
    // Whether every preset of `wanted` is pinned with the zones of its notes.
    bool pinsCover(const PresetNotes& wanted) const;

    // Applies the settings used for every synth of the program (also the benchmark baseline).
    static void configure(fluid_settings_t* settings);

    // Loads the SoundFont with its whole preset list, as FluidSynth does by default, rather
    // than lists of the presets in use; before loadSoundFont. For comparing the two.
    void setLoadWhole(bool whole) { m_loadWhole = whole; }
    // Reads no samples while another synth of the same file reads some (see PresetPins);
    // before loadSoundFont.
    void setYields(bool yields) { m_yields = yields; }

private:
    bool holdFile(const QByteArray& path, QString* error);
    int loadFirstFont(PresetPins::Loaded* loaded);
    PresetSet presetsOfFont(int id) const;
    void letGo();

    FluidPtr<fluid_settings_t> m_settings;
    FluidPtr<fluid_synth_t> m_synth;
    std::shared_ptr<SoundFontFile> m_file;               // the SoundFont's, held
    std::atomic<const SoundFontFile*> m_loaded{nullptr}; // m_file, once loaded: any thread
    std::shared_ptr<std::atomic<bool>> m_abandon = std::make_shared<std::atomic<bool>>(false);
    // The names FluidSynth opens the SoundFont under (SoundFontFiles): whole, and with lists;
    // shared with every synth that holds the same file, and so are the samples read.
    std::string m_wholeName;
    std::string m_listedName;
    bool m_loadWhole = false;
    bool m_yields = false;
    PresetReach m_reach;
    std::unique_ptr<PresetPins> m_pins; // once loaded
};
