#pragma once

#include "keyshift.h"
#include "presetreach.h"
#include "smf.h"

#include <fluidsynth.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class TruePeakLimiter;

// A song made ready to play at one sample rate: the frame of every event through the tempo
// map, and for each event the one that makes it irrelevant to a chase. Built on the window's
// thread, read by the render thread, never changed once built.
struct Track
{
    static constexpr uint32_t NoIndex = UINT32_MAX;

    smf::Song song;
    std::vector<int64_t> frames;        // frame of song.events[i]
    std::vector<uint32_t> supersededBy; // later event that overrides the state event i sets
    PresetReach::Walk reach;            // what it can make its channels hold
    int64_t endFrame = 0;
    int32_t lengthMs = 0;
    int sampleRate = 0;

    static std::shared_ptr<const Track> prepare(smf::Song song, int sampleRate);
    // The bytes it holds, the walk's note sets included.
    size_t footprint() const;
};

// What the window's thread wants the render thread to do: stop whatever it does, reset the
// synth, hold `track` (none: closed) and, if `play`, play it from `startFrame`.
struct Request
{
    uint64_t seq = 0;
    std::shared_ptr<const Track> track;
    bool play = false;
    int64_t startFrame = 0;
    uint64_t presets = 0; // plays once Sequencer::presetsDone has reached this
    double gainDb = 0;    // the output's gain as the track starts (TruePeakLimiter)
};

// The real-time side of the device. The window's thread hands requests over through one
// atomic pointer (only the newest matters) and reads back what the render thread
// publishes; requests and tracks are freed on the window's thread once the render thread
// has moved past them. process() runs on the render thread: it neither allocates nor locks.
class Sequencer
{
public:
    // Frames over which the output is faded out before a reset, so a cut does not click.
    static constexpr int FadeFrames = 128;
    // The most events given to the synth per PeriodFrames rendered, chase included: whatever a
    // file holds, a call of process() ends within a period's work. What is left waits for
    // the next call, time running on.
    static constexpr int DispatchBudget = 512;
    // What one track may give the synth per PeriodFrames: a track's longer run of events at
    // one moment plays as from a synthesizer's input queue, its rest in the blocks after,
    // while the other tracks keep their time (Track::prepare).
    static constexpr int TrackQueueEvents = 256;
    // The tempo's range, in per cent of the song's own.
    static constexpr int MinTempo = 50;
    static constexpr int MaxTempo = 200;

    Sequencer() = default;
    ~Sequencer();
    Sequencer(const Sequencer&) = delete;
    Sequencer& operator=(const Sequencer&) = delete;

    // Set while no render thread runs. A null synth keeps time without sound. A synth that
    // comes back after a time without it is brought up to date at the next process(): reset,
    // and a playing track's state chased to where time has got.
    void attachSynth(fluid_synth_t* synth)
    {
        m_synth = synth;
        m_blockSize = synth ? std::max(1, fluid_synth_get_internal_bufsize(synth)) : 64;
        m_resync = true;
    }
    // Set while no render thread runs: the last stage of every rendered block. A track that
    // plays takes its Request::gainDb there as it starts.
    void attachLimiter(TruePeakLimiter* limiter) { m_limiter = limiter; }
    // Called on the render thread when a played track reaches its end.
    void setEndHook(void (*hook)(void*), void* context)
    {
        m_endHook = hook;
        m_endContext = context;
    }

    // Window's thread.
    uint64_t submit(std::shared_ptr<const Track> track, bool play, int64_t startFrame,
                    uint64_t presets = 0, double gainDb = 0);
    void collect(); // frees what the render thread no longer uses
    uint64_t takenSeq() const { return m_taken.load(std::memory_order_acquire); }
    // Any thread: the newest request submitted.
    uint64_t submittedSeq() const { return m_submitted.load(std::memory_order_acquire); }
    // Any thread: every voice of the requests before this one has ended and been let go of
    // by the mixer; the reset as this request started has been rendered through.
    uint64_t voicesEndedBefore() const { return m_voicesEnded.load(std::memory_order_acquire); }
    uint64_t endedSeq() const { return m_ended.load(std::memory_order_acquire); }
    int64_t positionFrame() const { return m_position.load(std::memory_order_relaxed); }
    // The singer's key in semitones, taken at the next process() once the presets of requests
    // up to `afterPresets` are pinned (presetsDone): notes from then on go out in the key. Only
    // the newest key counts.
    void setKey(int semitones, uint64_t afterPresets = 0)
    {
        const int key = std::clamp(semitones, KeyShift::MinKey, KeyShift::MaxKey);
        m_key.store(afterPresets << 8 | uint64_t(key - KeyShift::MinKey),
                    std::memory_order_release);
    }
    // The tempo in per cent, taken at the next process(): the song's time runs at it.
    void setTempo(int percent) { m_tempo.store(percent, std::memory_order_relaxed); }

    // The hand-over of the synth to another thread (PresetPinner), which the render thread
    // grants only while no track plays or fades: until endLend() it makes no synth call but
    // fluid_synth_write_float, and takes no request. Release and acquire order both ways.
    // `whilePlaying`: also granted while a track plays, at the end of a call of process() when
    // no request waits; until endLend() the voices sound on and the song's time stands.
    void askLend(bool whilePlaying = false)
    {
        m_lend.store(whilePlaying ? LendAskedPlaying : LendAsked, std::memory_order_release);
    }
    bool lendGranted() const { return m_lend.load(std::memory_order_acquire) == LendGranted; }
    // True when the ask was taken back before it was granted.
    bool withdrawLend()
    {
        int asked = m_lend.load(std::memory_order_acquire);
        return asked != LendGranted &&
               m_lend.compare_exchange_strong(asked, LendNone, std::memory_order_acq_rel);
    }
    void endLend() { m_lend.store(LendNone, std::memory_order_release); }
    // Any thread: the calls of process() so far, and whether the last one could have lent the
    // synth (no track played or faded then). A lend asked for is granted only at such a call.
    uint64_t renders() const { return m_renders.load(std::memory_order_relaxed); }
    bool mayLend() const { return m_mayLend.load(std::memory_order_relaxed); }
    // The presets of requests up to `ticket` are pinned.
    void presetsDone(uint64_t ticket) { m_presetsDone.store(ticket, std::memory_order_release); }
    // Those of requests up to `ticket` could not all be pinned: the requests not done by now
    // cannot sound.
    void presetsFailed(uint64_t ticket)
    {
        m_presetsFailed.store(ticket, std::memory_order_release);
    }
    bool presetsReady(uint64_t ticket) const
    {
        return ticket <= m_presetsDone.load(std::memory_order_acquire);
    }
    bool presetsUnusable(uint64_t ticket) const
    {
        return ticket > m_presetsDone.load(std::memory_order_acquire) &&
               ticket <= m_presetsFailed.load(std::memory_order_acquire);
    }

    // Render thread. Renders `frames` frames into left/right (every `stride` floats); with
    // null buffers only time runs. With stopAtEnd it returns early, right after the frame at
    // which a track ends; otherwise it returns `frames`.
    int process(float* left, float* right, int stride, int frames, bool stopAtEnd = false);

private:
    enum class State
    {
        Idle,
        Fading,
        Playing,
        Ended,
        Waiting, // for the track's presets: reset, silent, at the start point
        Chasing  // the state before the start point is sent, a budget per call; time stands
    };
    static constexpr int LendNone = 0;
    static constexpr int LendAsked = 1;
    static constexpr int LendGranted = 2;
    static constexpr int LendAskedPlaying = 3;

    bool lend(bool ending = false);
    void takeKey();
    bool takeRequest();
    void chase();

    void begin(const Request* request);
    void start();
    bool chaseOn(int& budget);
    bool fade(float* left, float* right, int stride, int offset, int n);
    int play(float* left, float* right, int stride, int offset, int frames, int& budget);
    void prime(int& budget);
    int64_t leadFrames() const;
    void publish();
    void finishBlock();
    void render(float* left, float* right, int stride, int offset, int frames);
    void limit(float* left, float* right, int stride, int end);
    void dispatch(const smf::Event& e);
    void reset();

    // Shared between the threads.
    std::atomic<Request*> m_pending{nullptr};
    std::atomic<uint64_t> m_taken{0};
    std::atomic<uint64_t> m_submitted{0};
    std::atomic<uint64_t> m_voicesEnded{0};
    std::atomic<uint64_t> m_ended{0};
    std::atomic<int64_t> m_position{0};
    std::atomic<int> m_lend{LendNone};
    std::atomic<uint64_t> m_renders{0};
    std::atomic<bool> m_mayLend{true};
    std::atomic<uint64_t> m_presetsDone{0};
    std::atomic<uint64_t> m_presetsFailed{0};
    std::atomic<uint64_t> m_key{uint64_t(-KeyShift::MinKey)}; // the presets' ticket << 8, key
    std::atomic<int> m_tempo{100};

    // Window's thread only.
    uint64_t m_seq = 0;
    std::deque<std::unique_ptr<Request>> m_retained;

    // Render thread only.
    fluid_synth_t* m_synth = nullptr;
    TruePeakLimiter* m_limiter = nullptr;
    void (*m_endHook)(void*) = nullptr;
    void* m_endContext = nullptr;
    const Request* m_current = nullptr;
    const Track* m_track = nullptr;
    State m_state = State::Idle;
    size_t m_next = 0;
    size_t m_chaseAt = 0; // Chasing: the next event to look at, up to m_next
    int64_t m_pos = 0;    // song frames
    int m_posPart = 0;    // and hundredths of one: the tempo moves it tempo/100 a frame
    int64_t m_shown = 0;  // the position published: of the frame heard next
    int m_lead = 0;       // output frames the synth runs ahead of what is heard
    int m_shift = 0;      // the key for this call of process()
    int m_rate = 100;     // the tempo for this call of process()
    KeyShift m_keys;
    int m_fadeLeft = 0;
    int m_blockSize = 64;   // the synth renders in blocks of this many frames
    int m_limited = 0;      // frames of this call of process() through the limiter
    int m_phase = 0;        // frames of the synth's current block already handed out
    int m_settle = 0;       // frames the synth still renders after a reset
    uint64_t m_ending = 0;  // the request whose start's reset settles (m_voicesEnded)
    bool m_dirty = false;   // something may sound since the last reset
    bool m_resync = false;  // a synth was attached: bring it up to date
    bool m_buffers = false; // this call of process() renders sound
};
