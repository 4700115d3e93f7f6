#pragma once

#include "sequencer.h"
#include "synth.h"
#include "synthprobe.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// Where the sequencer's frames go. Each output calls Sequencer::process on its own terms:
// FluidSynth's audio driver from its audio thread, the silent clock from a thread paced by
// the monotonic clock, the manual clock on the caller's thread when told to. At most one
// output calls the sequencer at a time.
class AudioOutput
{
public:
    virtual ~AudioOutput() = default;
    virtual QString name() const = 0;
    // Frames handed to the output that are not heard yet.
    virtual int latencyFrames() const { return 0; }
    // Whether what it renders goes to a sound device; a clock only keeps time.
    virtual bool isHeard() const { return false; }
    // A device that has stopped calling for periods: its server is gone or going.
    virtual bool isLost(std::chrono::steady_clock::time_point /*now*/) const { return false; }
    // Up to when its time has run: a clock's runs on; a lost device's stopped at its last period.
    virtual std::chrono::steady_clock::time_point timeRunUntil() const
    {
        return std::chrono::steady_clock::now();
    }
    // Stops calling the sequencer, and returns once no call is under way. The output may
    // hold its device until it is destroyed.
    virtual void stop() {}
};

// The one way onto an output: when `synth` is given, a PipeWire stream where a PipeWire daemon
// answers, then FluidSynth's drivers in turn (PulseAudio, ALSA, JACK); else, or when none
// opens, the silent clock. `current` (null: none yet)
// plays on while the drivers are tried and until its successor takes over, so that time runs
// on without a break; a silent clock is kept rather than replaced by another. The synth is
// attached to the sequencer only while a real output plays. Returns the drivers that failed.
// A real output that was lost hands over to the silent clock from its last period, so that
// the time spent finding out is not lost; a silent clock hands over to a real output only once
// that one's periods come (`quit` cuts the wait short).
QStringList switchOutput(std::unique_ptr<AudioOutput>& current, Sequencer& sequencer,
                         fluid_synth_t* synth, const std::atomic<bool>& quit);

// An output that a sound server calls for periods on a thread of its own: what FluidSynth's
// drivers and the PipeWire stream share. It opens muted: its periods are silence, without
// touching the sequencer, until connect().
class RealOutput : public AudioOutput
{
public:
    QString name() const override { return m_name; }
    int latencyFrames() const override { return m_latencyFrames.load(std::memory_order_relaxed); }
    bool isHeard() const override { return true; }
    // The periods stop coming when the server goes away (or the output says it is gone).
    bool isLost(std::chrono::steady_clock::time_point now) const override;
    // When the output last called for a period (the time it was opened until then).
    std::chrono::steady_clock::time_point timeRunUntil() const override
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_lastPeriod.load(std::memory_order_relaxed)));
    }
    void connect() { m_live.store(true); }
    void stop() override;
    // Counts the output's periods.
    uint64_t periods() const { return m_periods.load(std::memory_order_relaxed); }
    // The kernel's id of the thread that calls for periods, from its first period on (0 before).
    pid_t threadId() const { return m_threadId.load(std::memory_order_relaxed); }
    // Further threads that carry the stream in this process, with what to call them.
    const std::vector<std::pair<pid_t, const char*>>& helperThreads() const
    {
        return m_helperThreads;
    }

protected:
    explicit RealOutput(Sequencer& sequencer) : m_sequencer(sequencer) {}
    // One period, on the output's thread: `frames` frames into `left` and `right`, `stride`
    // floats apart (null: the sequencer moves on without sound). Neither allocates nor locks.
    void renderPeriod(float* left, float* right, int stride, int frames);
    // The server has gone: the output is lost at once, without waiting for the stall.
    void markGone() { m_gone.store(true, std::memory_order_relaxed); }

    QString m_name;
    std::atomic<int> m_latencyFrames{0};
    std::vector<std::pair<pid_t, const char*>> m_helperThreads;

private:
    Sequencer& m_sequencer;
    std::atomic<bool> m_live{false}; // the period may call the sequencer
    std::atomic<bool> m_busy{false}; // a period is under way
    std::atomic<bool> m_gone{false};
    std::atomic<uint64_t> m_periods{0};
    std::atomic<pid_t> m_threadId{0};
    std::atomic<std::chrono::steady_clock::rep> m_lastPeriod{
        std::chrono::steady_clock::now().time_since_epoch().count()};
};

// FluidSynth's own audio drivers with our render callback. FluidSynth opens the one driver
// that it is told to and never falls back, so open() tries them in order.
class FluidOutput : public RealOutput
{
public:
    // Null when no driver opens; `failed` gets the names of those that did not.
    static std::unique_ptr<FluidOutput> open(Sequencer& sequencer, QStringList* failed);
    ~FluidOutput() override;

private:
    explicit FluidOutput(Sequencer& sequencer) : RealOutput(sequencer) {}
    static int callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);

    // The driver goes before the settings that it was made from.
    FluidPtr<fluid_settings_t> m_settings;
    FluidPtr<fluid_audio_driver_t> m_driver;
};

// No sound, but time runs as if it were heard: a thread moves the sequencer on by the
// frames that the monotonic clock says have passed, a period at a time.
class SilentClock : public AudioOutput
{
public:
    // Time runs from `origin`: frames due since then are rendered at once.
    explicit SilentClock(Sequencer& sequencer, std::chrono::steady_clock::time_point origin =
                                                   std::chrono::steady_clock::now());
    ~SilentClock() override;
    QString name() const override { return QStringLiteral("silent clock"); }
    void stop() override;

private:
    void run();

    Sequencer& m_sequencer;
    std::chrono::steady_clock::time_point m_origin;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// For tests: renders exactly the frames asked for, on the calling thread, into a buffer
// of interleaved stereo samples; and lets a test read what the synth holds.
class ManualClock : public AudioOutput, public SynthProbe
{
public:
    ManualClock(Sequencer& sequencer, fluid_synth_t* synth) : m_sequencer(sequencer), m_synth(synth)
    {
    }
    QString name() const override { return QStringLiteral("manual clock"); }

    // Renders up to `frames` frames, appended to samples(); stops early right after the end
    // of a track. Returns the frames rendered.
    int render(int frames);
    // Appends `frames` frames of silence without running the sequencer.
    void silence(int frames);
    void clear() { m_samples.clear(); }
    const std::vector<float>& samples() const { return m_samples; }

    int activeVoiceCount() const override;
    int channelProgram(int channel) const override;
    int channelBank(int channel) const override;
    int channelController(int channel, int controller) const override;
    int channelPitchBend(int channel) const override;
    std::vector<int> keysHeld(int channel) const override { return keys(channel, false); }
    std::vector<int> keysSounding(int channel) const override { return keys(channel, true); }

private:
    std::vector<int> keys(int channel, bool released) const;

    Sequencer& m_sequencer;
    fluid_synth_t* m_synth;
    std::vector<float> m_samples;
};
