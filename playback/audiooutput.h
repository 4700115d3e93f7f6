#pragma once

#include "sequencer.h"
#include "synth.h"

#include <QString>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Where the sequencer's frames go. Each output calls Sequencer::process on its own terms:
// FluidSynth's audio driver from its audio thread, the silent clock from a thread paced by
// the monotonic clock, the manual clock on the caller's thread when told to.
class AudioOutput
{
public:
    virtual ~AudioOutput() = default;
    virtual QString name() const = 0;
    // Frames handed to the output that are not heard yet.
    virtual int latencyFrames() const { return 0; }
};

// FluidSynth's own audio drivers with our render callback. FluidSynth opens the one driver
// that it is told to and never falls back, so open() tries them in order: PulseAudio (also
// served by PipeWire), ALSA, JACK. Returns null when none opens; `tried` says what failed.
class FluidOutput : public AudioOutput
{
public:
    static std::unique_ptr<FluidOutput> open(Sequencer& sequencer, QString* tried);
    ~FluidOutput() override;
    QString name() const override { return m_name; }
    int latencyFrames() const override { return m_latencyFrames; }

private:
    FluidOutput() = default;
    static int callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);

    // The driver goes before the settings that it was made from.
    FluidPtr<fluid_settings_t> m_settings;
    FluidPtr<fluid_audio_driver_t> m_driver;
    QString m_name;
    int m_latencyFrames = 0;
};

// No sound, but time runs as if it were heard: a thread moves the sequencer on by the
// frames that the monotonic clock says have passed, a period at a time.
class SilentClock : public AudioOutput
{
public:
    explicit SilentClock(Sequencer& sequencer);
    ~SilentClock() override;
    QString name() const override { return QStringLiteral("silent clock"); }

private:
    void run();

    Sequencer& m_sequencer;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// For tests: renders exactly the frames asked for, on the calling thread, into a buffer
// of interleaved stereo samples.
class ManualClock : public AudioOutput
{
public:
    explicit ManualClock(Sequencer& sequencer) : m_sequencer(sequencer) {}
    QString name() const override { return QStringLiteral("manual clock"); }

    // Renders up to `frames` frames, appended to samples(); stops early right after the end
    // of a track. Returns the frames rendered.
    int render(int frames);
    // Appends `frames` frames of silence without running the sequencer.
    void silence(int frames);
    void clear() { m_samples.clear(); }
    const std::vector<float>& samples() const { return m_samples; }

private:
    Sequencer& m_sequencer;
    std::vector<float> m_samples;
};
