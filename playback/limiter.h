#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// The last stage before the output: a slowly ramped gain, then a look-ahead limiter that keeps
// the true peak (the level between the samples too, found at four times the rate) at or below
// its ceiling. Stereo float, in place. Below the ceiling the signal comes out as it
// went in, times the gain, only delayed by latencyFrames(). process() runs in the render
// callback: it allocates nothing, takes no lock and makes no call but arithmetic; every buffer is
// sized in the constructor, and a block of any length is taken a frame at a time.
class TruePeakLimiter
{
public:
    static constexpr double CeilingDb = -1.0;  // dBTP
    static constexpr double LookAheadMs = 5.0; // also the attack
    static constexpr double ReleaseMs = 150.0;
    static constexpr double RampSeconds = 2.0; // a gain change takes this long
    static constexpr int Oversampling = 4;
    static constexpr int Taps = 12; // per phase of the interpolator

    explicit TruePeakLimiter(int sampleRate);
    TruePeakLimiter(const TruePeakLimiter&) = delete;
    TruePeakLimiter& operator=(const TruePeakLimiter&) = delete;

    // Any thread. The gain moves to `db` over RampSeconds, so that a change is never heard as
    // a jump.
    void setGainDb(double db) { post(db, false); }
    // Any thread. The gain is `db` from the next frame on: for a track's start, before it
    // sounds.
    void jumpGainDb(double db) { post(db, true); }

    // Any thread. A listener's volume, a linear factor from 0 to 1 applied after the limiter
    // (it only lowers the level, so it cannot clip), moved to over VolumeRampMs.
    void setVolume(float volume);
    float volume() const { return m_volumeTarget.load(std::memory_order_relaxed); }
    static constexpr double VolumeRampMs = 50.0;

    // Render thread: `frames` frames in place, the left and right samples every `stride`
    // floats (1 for the two buffers of an audio driver, 2 for interleaved stereo).
    void process(float* left, float* right, int stride, int frames);
    void process(float* interleaved, int frames)
    {
        process(interleaved, interleaved + 1, 2, frames);
    }
    // Render thread: forgets the signal held (silence in the delay line), keeps the gain.
    void clear();

    int latencyFrames() const { return m_delay; }
    // The gain stage's gain now, in dB; the render thread's value, for tests and reports.
    double gainDb() const { return m_reportedGainDb.load(std::memory_order_relaxed); }
    // The limiter's gain reduction now, linear (1: none).
    float reduction() const { return m_reportedReduction.load(std::memory_order_relaxed); }

private:
    void post(double db, bool jump);
    void takeGain();
    float interPeak(const float* history, int newest) const;

    int m_rate;
    float m_ceiling;
    int m_box;    // frames of the attack's averaging
    int m_hold;   // frames over which the smallest gain needed is held
    int m_delay;  // frames the signal is delayed by
    int m_centre; // frames from the newest input to the one whose peak is known
    double m_releaseCoef;
    // Interpolator: for each of the phases between two samples, Taps coefficients.
    float m_coef[Oversampling - 1][Taps];
    float m_weight = 0; // the largest sum of one phase's weights, as magnitudes

    // Input history for the interpolator, two channels; a ring of a power of two.
    std::vector<float> m_history;
    int m_historyMask = 0;
    // The delay line, interleaved.
    std::vector<float> m_line;
    int m_lineSize = 0;
    // Sliding minimum of the gains needed over m_hold frames: (frame, gain) in a ring.
    std::vector<int64_t> m_minFrame;
    std::vector<float> m_minGain;
    int m_minHead = 0, m_minCount = 0, m_minSize = 0;
    // The attack's moving average over m_box frames.
    std::vector<float> m_boxRing;
    double m_boxSum = 0;
    int m_boxBelow = 0;      // values below 1 in the ring: none means the average is exactly 1
    double m_envelope = 1.0; // in float its slow release would stall short of 1
    int64_t m_frame = 0;

    // Gain stage: commands from any thread, taken at the start of a block.
    std::atomic<uint64_t> m_command{0};
    uint32_t m_taken = 0;
    double m_gainDb = 0, m_targetDb = 0;
    // In double: two seconds of steps rounded in float would drift by some 0.05 dB.
    double m_gain = 1.0;
    double m_rampRatio = 1.0;
    int m_rampLeft = 0;
    double m_targetGain = 1.0;
    std::atomic<double> m_reportedGainDb{0.0};
    // Volume: the target from any thread, the value now on the render thread.
    std::atomic<float> m_volumeTarget{1.0f};
    float m_volume = 1.0f;
    float m_volumeStep = 0.0f; // the most the volume moves per frame
    std::atomic<float> m_reportedReduction{1.0f};
};
