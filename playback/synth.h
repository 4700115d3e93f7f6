#pragma once

#include "presetlist.h"

#include <QByteArray>
#include <QString>

#include <fluidsynth.h>

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace smf {
class Song;
}
class Sequencer;
struct HeldSoundFont; // a SoundFont's file held open (synth.cpp)

// Deleters so that every FluidSynth object has exactly one owner.
struct FluidDeleter
{
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_audio_driver_t* p) const { delete_fluid_audio_driver(p); }
    void operator()(fluid_player_t* p) const { delete_fluid_player(p); }
};
template <class T> using FluidPtr = std::unique_ptr<T, FluidDeleter>;

// Presets by bank (0-127, 128 for percussion) and program (0-127).
class PresetSet
{
public:
    static constexpr int Banks = 129;
    static constexpr int Programs = 128;

    void add(int bank, int program) { m_bits.set(size_t(bank * Programs + program)); }
    bool contains(int bank, int program) const
    {
        return m_bits.test(size_t(bank * Programs + program));
    }
    void remove(int bank, int program) { m_bits.reset(size_t(bank * Programs + program)); }
    PresetSet& operator|=(const PresetSet& other)
    {
        m_bits |= other.m_bits;
        return *this;
    }
    PresetSet& operator&=(const PresetSet& other)
    {
        m_bits &= other.m_bits;
        return *this;
    }
    // The presets of this set that `other` lacks.
    PresetSet without(const PresetSet& other) const
    {
        PresetSet d;
        d.m_bits = m_bits & ~other.m_bits;
        return d;
    }
    bool empty() const { return m_bits.none(); }
    size_t count() const { return m_bits.count(); }
    template <class F> void forEach(F f) const
    {
        for (size_t i = m_bits._Find_first(); i < m_bits.size(); i = m_bits._Find_next(i))
            f(int(i / Programs), int(i % Programs));
    }
    bool operator==(const PresetSet&) const = default;

private:
    std::bitset<Banks * Programs> m_bits;
};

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

    // Loads the SoundFont at `path` (native bytes); on failure says why in `error` (empty
    // when the load was abandoned).
    bool loadSoundFont(const QByteArray& path, QString* error);
    bool hasSoundFont() const { return m_soundFontId >= 0; }

    // Whether `path` is a regular file laid out as a SoundFont (SF2, or SF3), read in bounded
    // time and memory (see SoundFontHeaders). When it is not, `why` says what is wrong, and is
    // empty when it has no SoundFont header at all.
    static bool isSoundFont(const QByteArray& path, QString* why = nullptr);

    // Any thread: every read of the SoundFont for this synth fails from now on, so that a load
    // or a pin under way ends at its next read and nothing more is loaded (used when the
    // program quits).
    void abandonLoad() { m_abandon->store(true); }
    bool abandoned() const { return m_abandon->load(); }
    // Any thread: the SoundFont's file has changed on disk since it loaded (written over in
    // place, cut short, touched): nothing more is read from it, what is pinned plays on, and
    // no preset can be pinned any more. Said once, as a warning, when it is noticed.
    bool soundFontUnusable() const;

    // Samples are read per preset (FluidSynth's dynamic sample loading). A channel that
    // selects a preset whose samples are not in memory makes FluidSynth read them in that
    // thread, so every preset a track can select is pinned before it plays, off the audio
    // thread. What FluidSynth would select for a song: on every channel, every bank and
    // program it can reach, through FluidSynth's substitutes for a missing preset, with what
    // resets and rhythm-part switches select. Only once the SoundFont is loaded; any thread.
    PresetSet presetsFor(const smf::Song& song) const;
    // What a reset selects (piano, standard drums): pinned for good with the SoundFont.
    const PresetSet& basePresets() const { return m_base; }
    // Pins every preset of `wanted`, and unpins those pinned that are in none of `wanted`,
    // `keep` and basePresets() when no channel holds them and no voice sounds. With preset
    // lists (see PresetList; the default), presets no loaded font lists come in a font of their
    // own, and a font left with nothing pinned goes `atRest`. Only while no other thread calls
    // into the synth.
    struct PinResult
    {
        bool allPinned = true;   // false: the tracks that need the presets must not play
        bool allUnpinned = true; // false: some are to be unpinned another time
        bool unpinnedSome = false;
        bool soundFontUnusable = false; // see soundFontUnusable(): allPinned is false
    };
    // `atRest`: no track plays or fades (a lent synth, or between renders with the manual
    // clock); only then is memory given back.
    PinResult pinPresets(const PresetSet& wanted, const PresetSet& keep, bool atRest = true);
    PresetSet pinnedPresets() const;

    // Reads (any call on the SoundFont file) made while a thread renders audio (see
    // RenderScope and markAudioThread); it must stay 0. And all reads of sample data.
    static uint64_t renderThreadReads();
    static uint64_t sampleReads();
    // Reads from a loaded SoundFont's file of anything but sample data: FluidSynth's reads of
    // its headers are served from the copy taken at load time, so it must stay 0.
    static uint64_t headerFileReads();
    // Marks the calling thread as rendering while it lives: a store to a thread-local flag.
    class RenderScope
    {
    public:
        RenderScope();
        ~RenderScope();
        RenderScope(const RenderScope&) = delete;
        RenderScope& operator=(const RenderScope&) = delete;
    };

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
    // FluidSynth's messages on the calling thread are dropped from now on: a thread whose
    // failures its own caller sums up in a line.
    static void quietThisThread();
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

    // Loads the SoundFont with its whole preset list, as FluidSynth does by default, rather
    // than lists of the presets in use; before loadSoundFont. For comparing the two.
    void setLoadWhole(bool whole) { m_loadWhole = whole; }

private:
    int pick(int bank, int program, bool drum) const;
    PresetSet resetPresets() const;
    void pinBase();
    QByteArray presetListOf(const PresetSet& set) const;
    PinResult pinInFonts(const PresetSet& wanted, const PresetSet& keep, bool atRest,
                         bool readable);
    bool loadFont(const PresetSet& presets, PinResult* result);

    FluidPtr<fluid_settings_t> m_settings;
    FluidPtr<fluid_synth_t> m_synth;
    int m_soundFontId = -1; // the font loaded last
    QByteArray m_soundFontPath;
    std::shared_ptr<HeldSoundFont> m_held;               // the SoundFont's file
    std::atomic<const HeldSoundFont*> m_loaded{nullptr}; // m_held, once loaded: any thread
    std::shared_ptr<std::atomic<bool>> m_abandon = std::make_shared<std::atomic<bool>>(false);
    std::string m_wholeName; // the name FluidSynth opens the whole SoundFont under
    PresetSet m_present;     // the SoundFont's presets
    PresetSet m_base;
    bool m_loadWhole = false;
    std::optional<PresetList> m_presetList; // none: FluidSynth has the whole list
    struct Font
    {
        int id = 0;
        PresetSet listed;
        PresetSet pinned;
    };
    std::vector<Font> m_fonts; // oldest first; with the whole list, one
    int m_listedNumber = 0;
    std::string m_listedName; // the name FluidSynth opens the SoundFont under, with lists
    bool m_warnedPresetList = false;
    mutable std::mutex m_pinnedMutex; // m_pinned is read by the window's thread
    PresetSet m_pinned;
    bool m_warnedUnreadable = false;
    mutable std::atomic<bool> m_xgSeen{false}; // a song switched to XG's bank select style
};

// Pins the presets of the tracks that are opened, on a thread of its own, while the render
// thread lends it the synth (Sequencer::askLend); keeps the presets of the last few tracks
// pinned, so that a track played again, or one that shares their instruments, starts without
// reading. With the manual clock there is no render thread of its own: work() is called on
// the thread that renders, between renders, and waits while the pinner's thread pins; no lend
// is needed.
class PresetPinner
{
public:
    // Tracks whose presets stay pinned after they have played.
    static constexpr size_t CachedTracks = 3;

    PresetPinner(Synth& synth, Sequencer& sequencer) : m_synth(synth), m_sequencer(sequencer) {}
    ~PresetPinner();
    PresetPinner(const PresetPinner&) = delete;
    PresetPinner& operator=(const PresetPinner&) = delete;

    enum Mode
    {
        Off,       // nothing sounds: nothing is pinned, nothing waits
        OwnThread, // real outputs
        Inline,    // the manual clock
    };
    // Once the SoundFont is loaded.
    void start(Mode mode);
    // Window's thread: `song` is to be played. Returns what its request waits for before it
    // plays (Sequencer::presetsDone); 0 when all its presets are pinned already. Keeps a
    // reference to the song until its presets are pinned.
    uint64_t prepare(std::shared_ptr<const void> owner, const smf::Song& song);
    // Without a thread of its own: does what is due, on the calling (rendering) thread.
    void work();

private:
    struct Job
    {
        uint64_t ticket = 0;
        std::shared_ptr<const void> owner; // keeps `song` alive until it is planned
        const smf::Song* song = nullptr;
        PresetSet set;
        bool planned = false;
    };
    void run();
    void runInline();
    void remember(const PresetSet& set);
    void pin(std::vector<Job> jobs, bool lend);
    bool borrow(int timeoutMs);

    Synth& m_synth;
    Sequencer& m_sequencer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_inlineDone;
    bool m_inlineDue = false; // work() waits for the pinner's thread
    std::vector<Job> m_inlineJobs;
    bool m_started = false;
    Mode m_mode = Off;
    bool m_stop = false;
    bool m_unpinDue = false;
    bool m_busy = false; // pin() runs: what is pinned may be about to change
    uint64_t m_tickets = 0;
    std::vector<Job> m_jobs;
    std::deque<PresetSet> m_recent; // newest first: the tracks whose presets stay pinned
    std::thread m_thread;
};
