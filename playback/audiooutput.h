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

// The one way onto an output: FluidSynth's drivers in turn (PulseAudio, ALSA, JACK) when
// `synth` is given, else, or when none opens, the silent clock. `current` (null: none yet)
// plays on while the drivers are tried and until its successor takes over, so that time runs
// on without a break; a silent clock is kept rather than replaced by another. The synth is
// attached to the sequencer only while a real output plays. Returns the drivers that failed.
// A real output that was lost hands over to the silent clock from its last period, so that
// the time spent finding out is not lost; a silent clock hands over to a real output only once
// that one's periods come (`quit` cuts the wait short).
QStringList switchOutput(std::unique_ptr<AudioOutput>& current, Sequencer& sequencer,
                         fluid_synth_t* synth, const std::atomic<bool>& quit);

// FluidSynth's own audio drivers with our render callback. FluidSynth opens the one driver
// that it is told to and never falls back, so open() tries them in order. An output opens
// muted: its callback renders silence, without touching the sequencer, until connect().
class FluidOutput : public AudioOutput
{
public:
    // Null when no driver opens; `failed` gets the names of those that did not.
    static std::unique_ptr<FluidOutput> open(Sequencer& sequencer, QStringList* failed);
    ~FluidOutput() override;
    QString name() const override { return m_name; }
    int latencyFrames() const override { return m_latencyFrames; }
    bool isHeard() const override { return true; }
    // FluidSynth's driver thread ends for good when the audio server goes away: the periods
    // then stop coming.
    bool isLost(std::chrono::steady_clock::time_point now) const override;
    // When the driver last called for a period (the time it was opened until then).
    std::chrono::steady_clock::time_point timeRunUntil() const override
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_lastPeriod.load(std::memory_order_relaxed)));
    }
    void connect() { m_live.store(true); }
    void stop() override;
    // Counts the driver's periods.
    uint64_t periods() const { return m_periods.load(std::memory_order_relaxed); }
    // The kernel's id of the driver's thread, from its first period on (0 before).
    pid_t threadId() const { return m_threadId.load(std::memory_order_relaxed); }
    // The threads that the audio server's client library runs for the stream.
    const std::vector<pid_t>& clientThreads() const { return m_clientThreads; }

private:
    explicit FluidOutput(Sequencer& sequencer) : m_sequencer(sequencer) {}
    static int callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);

    Sequencer& m_sequencer;
    std::atomic<bool> m_live{false}; // the callback may call the sequencer
    std::atomic<bool> m_busy{false}; // the callback is under way
    std::atomic<uint64_t> m_periods{0};
    std::atomic<pid_t> m_threadId{0};
    std::atomic<std::chrono::steady_clock::rep> m_lastPeriod{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // The driver goes before the settings that it was made from.
    FluidPtr<fluid_settings_t> m_settings;
    FluidPtr<fluid_audio_driver_t> m_driver;
    QString m_name;
    int m_latencyFrames = 0;
    std::vector<pid_t> m_clientThreads;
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
