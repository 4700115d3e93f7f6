#pragma once

#include <QByteArray>
#include <QString>

#include <fluidsynth.h>

#include <memory>
#include <vector>

// Deleters so that every FluidSynth object has exactly one owner.
struct FluidDeleter
{
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_audio_driver_t* p) const { delete_fluid_audio_driver(p); }
    void operator()(fluid_player_t* p) const { delete_fluid_player(p); }
};
template <class T> using FluidPtr = std::unique_ptr<T, FluidDeleter>;

// The program's one FluidSynth synthesizer and its settings. The synth is built at once;
// the SoundFont is loaded later (loadSoundFont, on a thread of the caller's choice) and
// nothing else may touch the synth while that runs.
class Synth
{
public:
    static constexpr int SampleRate = 44100;
    static constexpr int PeriodFrames = 512;

    Synth();
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    fluid_settings_t* settings() const { return m_settings.get(); }
    fluid_synth_t* synth() const { return m_synth.get(); }
    bool isValid() const { return m_synth != nullptr; }

    // Loads the SoundFont at `path` (native bytes); on failure says why in `error`.
    bool loadSoundFont(const QByteArray& path, QString* error);
    bool hasSoundFont() const { return m_soundFontId >= 0; }

    // Whether `path` is a regular file that FluidSynth takes for a SoundFont (SF2, or SF3).
    static bool isSoundFont(const QByteArray& path);
    // Where a General MIDI SoundFont usually lives on Debian, Fedora and Arch, in order.
    static std::vector<QByteArray> defaultSoundFontPaths();
    // The first of those that is a SoundFont; empty when there is none.
    static QByteArray findDefaultSoundFont();

    // Applies the settings used for every synth of the program (also the benchmark baseline).
    static void configure(fluid_settings_t* settings);

    // Routes FluidSynth's log to standard error: errors and panics as one line each, the rest
    // dropped. While a QuietLog is alive on any thread, errors are dropped too (used while
    // audio drivers are probed, where failures are expected and summed up by the caller).
    static void installLogHandler();
    // Marks the calling thread as one that renders audio: FluidSynth's messages there are
    // dropped, as logging locks and allocates. Only a store to a thread-local flag.
    static void markAudioThread();
    // True once since FluidSynth's JACK driver said that the server runs at another rate.
    static bool takeJackRateMismatch();
    class QuietLog
    {
    public:
        QuietLog();
        ~QuietLog();
        QuietLog(const QuietLog&) = delete;
        QuietLog& operator=(const QuietLog&) = delete;
    };

private:
    FluidPtr<fluid_settings_t> m_settings;
    FluidPtr<fluid_synth_t> m_synth;
    int m_soundFontId = -1;
};
