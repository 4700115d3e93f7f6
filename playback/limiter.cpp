#include "limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Peaks are kept this far below the ceiling: the interpolator here and a meter's own differ by
// a little, and the gain's movement widens a peak's spectrum a little.
constexpr double MarginDb = 0.1;

float fromDb(double db)
{
    return float(std::pow(10.0, db / 20.0));
}

} // namespace

TruePeakLimiter::TruePeakLimiter(int sampleRate) : m_rate(std::max(sampleRate, 1000))
{
    m_ceiling = fromDb(CeilingDb - MarginDb);
    m_box = std::max(1, int(std::lround(LookAheadMs * m_rate / 1000.0)));
    // The gain needed for one peak must hold over every frame that the interpolator weighs for
    // it, on top of the attack's length.
    m_hold = m_box + Taps - 1;
    m_centre = Taps / 2;
    m_delay = m_box - 1 + (Taps / 2 - 1) + m_centre;
    m_releaseCoef = 1.0 - std::exp(-1.0 / (ReleaseMs * m_rate / 1000.0));
    m_volumeStep = float(1.0 / (VolumeRampMs * m_rate / 1000.0));

    // Windowed sinc at the phases 1/4, 2/4, 3/4 between two samples, each phase normalised to a
    // gain of 1 at DC. Tap j weighs the sample j - (Taps/2 - 1) frames from the earlier one.
    const double half = Taps / 2.0;
    for (int p = 1; p < Oversampling; ++p) {
        const double frac = double(p) / Oversampling;
        double sum = 0;
        for (int j = 0; j < Taps; ++j) {
            const double t = frac - double(j - (Taps / 2 - 1));
            const double sinc =
                t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            const double window = 0.5 * (1.0 + std::cos(std::numbers::pi * t / half));
            m_coef[p - 1][j] = float(sinc * window);
            sum += sinc * window;
        }
        double weight = 0;
        for (int j = 0; j < Taps; ++j) {
            m_coef[p - 1][j] = float(m_coef[p - 1][j] / sum);
            weight += std::fabs(m_coef[p - 1][j]);
        }
        m_weight = std::max(m_weight, float(weight));
    }

    m_historyMask = int(std::bit_ceil(unsigned(Taps + 1))) - 1;
    m_history.assign(size_t(m_historyMask + 1) * 2, 0.0f);
    m_lineSize = m_delay + 1;
    m_line.assign(size_t(m_lineSize) * 2, 0.0f);
    m_minSize = m_hold + 1;
    m_minFrame.assign(size_t(m_minSize), 0);
    m_minGain.assign(size_t(m_minSize), 1.0f);
    m_boxRing.assign(size_t(m_box), 1.0f);
    m_boxSum = m_box;
}

void TruePeakLimiter::post(double db, bool jump)
{
    if (!std::isfinite(db))
        return;
    const float value = float(std::clamp(db, -120.0, 60.0));
    uint64_t old = m_command.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        const uint64_t count = (old >> 33) + 1;
        next = (count << 33) | (uint64_t(jump) << 32) | std::bit_cast<uint32_t>(value);
    } while (!m_command.compare_exchange_weak(old, next, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void TruePeakLimiter::takeGain()
{
    const uint64_t command = m_command.load(std::memory_order_acquire);
    const auto count = uint32_t(command >> 33);
    if (count == m_taken)
        return;
    m_taken = count;
    const double db = std::bit_cast<float>(uint32_t(command));
    m_targetDb = db;
    m_targetGain = std::pow(10.0, db / 20.0);
    if (command & (uint64_t(1) << 32) || db == m_gainDb) {
        m_gainDb = db;
        m_gain = m_targetGain;
        m_rampLeft = 0;
        return;
    }
    // Even steps in dB, so that the change sounds even throughout.
    m_rampLeft = std::max(1, int(RampSeconds * m_rate));
    m_rampRatio = std::pow(10.0, (db - m_gainDb) / 20.0 / m_rampLeft);
}

void TruePeakLimiter::clear()
{
    std::fill(m_history.begin(), m_history.end(), 0.0f);
    std::fill(m_line.begin(), m_line.end(), 0.0f);
    std::fill(m_boxRing.begin(), m_boxRing.end(), 1.0f);
    m_boxSum = m_box;
    m_boxBelow = 0;
    m_minCount = 0;
    m_envelope = 1.0;
}

// The largest magnitude at the frame `m_centre` frames before `newest` and at the phases
// between it and the next, over both channels.
float TruePeakLimiter::interPeak(const float* history, int newest) const
{
    const int first = newest - (m_centre + Taps / 2 - 1);
    float peak = 0;
    for (int c = 0; c < 2; ++c) {
        float x[Taps];
        float largest = 0;
        for (int j = 0; j < Taps; ++j) {
            x[j] = history[size_t(((first + j) & m_historyMask) * 2 + c)];
            largest = std::max(largest, std::fabs(x[j]));
        }
        peak = std::max(peak, std::fabs(x[Taps / 2 - 1]));
        // No phase between the samples can go past the weights' sum times the largest of them:
        // below the ceiling by that bound, the phases need not be worked out (the gain needed is
        // 1 either way), which is nearly always.
        if (largest * m_weight <= m_ceiling)
            continue;
        for (int p = 0; p < Oversampling - 1; ++p) {
            float v = 0;
            for (int j = 0; j < Taps; ++j)
                v += m_coef[p][j] * x[j];
            peak = std::max(peak, std::fabs(v));
        }
    }
    return peak;
}

void TruePeakLimiter::setVolume(float volume)
{
    m_volumeTarget.store(std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f,
                         std::memory_order_relaxed);
}

void TruePeakLimiter::process(float* left, float* right, int stride, int frames)
{
    takeGain();
    const float volumeTarget = m_volumeTarget.load(std::memory_order_relaxed);
    if (m_frame == 0) // a volume set before the first frame: no ramp from full
        m_volume = volumeTarget;
    float* history = m_history.data();
    float* line = m_line.data();
    float least = 1.0f;
    for (int i = 0; i < frames; ++i) {
        float& outL = left[ptrdiff_t(i) * stride];
        float& outR = right[ptrdiff_t(i) * stride];
        if (m_rampLeft > 0) {
            m_gain *= m_rampRatio;
            if (--m_rampLeft == 0)
                m_gain = m_targetGain;
        }
        // What is not a number is silence here, so that it cannot spoil the sums below.
        const auto stage = float(m_gain);
        const float l = std::isfinite(outL) ? outL * stage : 0.0f;
        const float r = std::isfinite(outR) ? outR * stage : 0.0f;
        const auto at = int(m_frame & m_historyMask);
        history[at * 2] = l;
        history[at * 2 + 1] = r;
        const int slot = int(m_frame % m_lineSize);
        line[slot * 2] = l;
        line[slot * 2 + 1] = r;

        const float peak = interPeak(history, int(m_frame & 0x7fffffff));
        const float needed = peak > m_ceiling ? m_ceiling / peak : 1.0f;

        // Smallest gain needed over the last m_hold frames (a monotonic queue).
        while (m_minCount > 0 &&
               m_minGain[size_t((m_minHead + m_minCount - 1) % m_minSize)] >= needed)
            --m_minCount;
        const int back = (m_minHead + m_minCount) % m_minSize;
        m_minFrame[size_t(back)] = m_frame;
        m_minGain[size_t(back)] = needed;
        ++m_minCount;
        while (m_minFrame[size_t(m_minHead)] <= m_frame - m_hold) {
            m_minHead = (m_minHead + 1) % m_minSize;
            --m_minCount;
        }
        const float held = m_minGain[size_t(m_minHead)];

        // Down at once, up slowly; never above what is held, so that the average below stays
        // at or under every peak's need when that peak comes out of the delay line.
        if (held < m_envelope)
            m_envelope = held;
        else
            m_envelope += (held - m_envelope) * m_releaseCoef;
        if (held == 1.0f && m_envelope > 1.0 - 1e-6)
            m_envelope = 1.0;

        const int boxSlot = int(m_frame % m_box);
        const float leaving = m_boxRing[size_t(boxSlot)];
        const auto entering = float(m_envelope);
        m_boxBelow += int(entering < 1.0f) - int(leaving < 1.0f);
        m_boxSum += double(entering) - double(leaving);
        m_boxRing[size_t(boxSlot)] = entering;
        float gain = 1.0f;
        if (m_boxBelow == 0)
            m_boxSum = m_box; // no drift once the reduction is over
        else
            gain = std::min(1.0f, float(m_boxSum / m_box));
        least = std::min(least, gain);

        const int outSlot = int((m_frame + 1) % m_lineSize); // m_delay frames ago
        if (m_volume != volumeTarget)
            m_volume = volumeTarget > m_volume ? std::min(volumeTarget, m_volume + m_volumeStep)
                                               : std::max(volumeTarget, m_volume - m_volumeStep);
        outL = line[outSlot * 2] * gain * m_volume;
        outR = line[outSlot * 2 + 1] * gain * m_volume;
        ++m_frame;
    }
    if (m_rampLeft > 0 || m_gainDb != m_targetDb)
        m_gainDb = m_rampLeft > 0 ? 20.0 * std::log10(m_gain) : m_targetDb;
    m_reportedGainDb.store(m_gainDb, std::memory_order_relaxed);
    m_reportedReduction.store(least, std::memory_order_relaxed);
}
