#pragma once

#include "presetreach.h"
#include "presetset.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Sequencer;
class Synth;
struct Track;

// Pins the presets of the tracks that are opened, on a thread of its own, while the render
// thread lends it the synth (Sequencer::askLend); keeps the presets of the last few tracks
// pinned, so that a track played again, or one that shares their instruments, starts without
// reading. The zones of a key the singer moves to are pinned while the track plays, the render
// thread lending the synth at the end of a block (Sequencer::askLend). With the manual clock
// there is no render thread of its own: work() is called on the thread that renders, between
// renders, and waits while the pinner's thread pins; no lend is needed.
class PresetPinner
{
public:
    // Tracks whose presets stay pinned after they have played.
    static constexpr size_t CachedTracks = 3;
    // Semitones either side of the singer's key whose zones are pinned ahead, so that a step of
    // the key sounds from the next block. The dense 16-channel song's samples: 12.2 MiB in its
    // own key, 0.8 MiB more with a semitone either side, 2.1 with two, 9.0 with every key.
    static constexpr int KeysAhead = 1;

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
    // Window's thread: `track` is to be played, in the singer's `key`, which the sequencer takes
    // as the track starts. Returns what its request waits for before it plays
    // (Sequencer::presetsDone); 0 when all its presets are pinned already, with the zones its
    // notes strike in `key` and the keys beside it. Walks none of its events: that was done as
    // the track was made ready (Track::reach).
    uint64_t prepare(const std::shared_ptr<const Track>& track, int key);
    // Window's thread: the singer's key, for the track prepared last while `open`. Returns 0
    // when the sequencer takes it at its next block (its zones are pinned, or no track is
    // open), else what it waits for (Sequencer::presetsDone); the zones of the keys beside it
    // are pinned ahead either way. The zones pinned for a track stay while it is kept.
    uint64_t setKey(int key, bool open);
    // Window's thread: nothing is to play; `seq` is the device's last request, which holds no
    // track. Once its reset has ended every voice and no track has come since, what the tracks
    // played had pinned goes but for what a reset selects, the fonts left with nothing pinned
    // are unloaded, and malloc's free memory goes back to the system. The next prepare() pins
    // its track's presets again before it plays.
    void rest(uint64_t seq);
    // Without a thread of its own: does what is due, on the calling (rendering) thread.
    void work();

private:
    using Walk = PresetReach::Walk;
    struct Job
    {
        uint64_t ticket = 0;
        uint64_t track = 0; // the prepare() it is for
        std::shared_ptr<const Walk> walk;
        PresetReach::Keys keys;
        bool key = false; // for a key of a track already prepared
        PresetNotes set;
        bool planned = false;
    };
    uint64_t queue(Job job, int key, std::unique_lock<std::mutex>& lock);
    void run();
    void runInline();
    void remember(uint64_t track, const PresetNotes& set);
    PresetNotes kept();
    bool unpinDue() const;
    bool restDue() const;
    void pin(std::vector<Job> jobs, bool lend);
    bool borrow(int timeoutMs, bool whilePlaying);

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
    bool m_unpinDue = false; // an unpin failed: try again
    bool m_busy = false;     // pin() runs: what is pinned may be about to change
    uint64_t m_pinRuns = 0;  // pin()'s runs begun
    uint64_t m_restAt = 0;   // rest(): the request after which to rest; 0: none
    int m_restTries = 0;     // lends asked for the rest and not granted
    std::chrono::steady_clock::time_point m_restBy; // the rest given up when not due by then
    uint64_t m_tickets = 0;
    std::vector<Job> m_jobs;
    // The track prepared last (its walk, its prepare()) and the key the sequencer was given
    // last, with the presets it waits for.
    std::shared_ptr<const Walk> m_open;
    uint64_t m_openTrack = 0;
    int m_key = 0;
    uint64_t m_keyTicket = 0;
    struct Recent
    {
        uint64_t track = 0;
        PresetNotes set;
    };
    std::deque<Recent> m_recent; // newest first: the tracks whose presets stay pinned
    // Presets of tracks gone from m_recent, while a voice of theirs may still sound: kept
    // until a request submitted after they went has started (Sequencer::voicesEndedBefore).
    struct Gone
    {
        PresetNotes set;
        uint64_t submitted = 0; // the newest request then
    };
    std::deque<Gone> m_gone;
    std::thread m_thread;
};
