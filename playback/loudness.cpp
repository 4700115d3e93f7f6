#include "loudness.h"

#include "logging.h"
#include "sequencer.h"

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

struct MeterDeleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using MeterPtr = std::unique_ptr<ebur128_state, MeterDeleter>;

constexpr int BlockFrames = 1024;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

double LoudnessAnalysis::gainDb(double lufs)
{
    if (!std::isfinite(lufs))
        lufs = FirstEstimateLufs;
    return std::clamp(TargetLufs - lufs, MinGainDb, MaxGainDb);
}

LoudnessAnalysis::LoudnessAnalysis(const QByteArray& soundFont, Options options)
    : m_options(options)
{
    m_options.sampleRate = std::clamp(m_options.sampleRate, 8000, 96000);
    Synth::installLogHandler();
    m_settings.reset(new_fluid_settings());
    if (!m_settings) {
        m_error = QStringLiteral("cannot create the FluidSynth settings");
        return;
    }
    // The program's settings, at the analysis's own rate.
    Synth::configure(m_settings.get());
    fluid_settings_setnum(m_settings.get(), "synth.sample-rate", m_options.sampleRate);
    FluidPtr<fluid_synth_t> synth(new_fluid_synth(m_settings.get()));
    if (!synth) {
        m_error = QStringLiteral("cannot create the FluidSynth synthesizer");
        return;
    }
    if (!Synth::isSoundFont(soundFont) ||
        fluid_synth_sfload(synth.get(), soundFont.constData(), 1) == FLUID_FAILED) {
        m_error =
            QStringLiteral("cannot load the SoundFont %1").arg(QString::fromLocal8Bit(soundFont));
        return;
    }
    m_synth = std::move(synth);
}

bool LoudnessAnalysis::renderBlocks(const smf::Song& song, void (*sink)(void*, const float*, int),
                                    void* context, std::stop_token stop, double budgetSeconds,
                                    Result* result)
{
    const auto started = std::chrono::steady_clock::now();
    if (!m_synth) {
        result->outcome = Outcome::Failed;
        result->error = m_error;
        return false;
    }
    const int rate = m_options.sampleRate;
    const std::shared_ptr<const Track> track = Track::prepare(song, rate);
    result->songSeconds = double(track->endFrame) / rate;

    Sequencer sequencer;
    sequencer.attachSynth(m_synth.get());
    const uint64_t seq = sequencer.submit(track, true, 0);
    std::vector<float> block(size_t(BlockFrames) * 2);
    int64_t rendered = 0;
    result->outcome = Outcome::Complete;
    for (int round = 0;; ++round) {
        if (stop.stop_requested()) {
            result->outcome = Outcome::Stopped;
            break;
        }
        if (round % 16 == 15 && seconds(started) > budgetSeconds) {
            result->outcome = Outcome::OverBudget;
            break;
        }
        const int n = sequencer.process(block.data(), block.data() + 1, 2, BlockFrames, true);
        // Until the sequencer has taken the song it renders the reset's silence: not music.
        if (sequencer.takenSeq() != seq)
            continue;
        rendered += n;
        sink(context, block.data(), n);
        if (sequencer.endedSeq() == seq)
            break;
    }
    // The synth stays for the next song, silent (a reset alone keeps FluidSynth 2.3's voices).
    fluid_synth_system_reset(m_synth.get());
    fluid_synth_all_sounds_off(m_synth.get(), -1);
    result->analysedSeconds = double(rendered) / rate;
    result->wallSeconds = seconds(started);
    return result->outcome != Outcome::Stopped;
}

LoudnessAnalysis::Result LoudnessAnalysis::analyse(const smf::Song& song, std::stop_token stop)
{
    Result result;
    const unsigned channels = m_options.mono ? 1 : 2;
    MeterPtr meter(ebur128_init(
        channels, unsigned(m_options.sampleRate),
        EBUR128_MODE_I | (m_options.truePeak ? EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_SAMPLE_PEAK)));
    if (!meter) {
        result.error = QStringLiteral("cannot create the loudness meter");
        return result;
    }
    struct Feed
    {
        ebur128_state* meter;
        bool mono;
        std::vector<float> downmix;
    } feed{meter.get(), m_options.mono, std::vector<float>(BlockFrames)};
    auto add = [](void* context, const float* samples, int frames) {
        auto* f = static_cast<Feed*>(context);
        if (!f->mono) {
            ebur128_add_frames_float(f->meter, samples, size_t(frames));
            return;
        }
        for (int i = 0; i < frames; ++i)
            f->downmix[size_t(i)] = 0.5f * (samples[2 * i] + samples[2 * i + 1]);
        ebur128_add_frames_float(f->meter, f->downmix.data(), size_t(frames));
    };
    if (!renderBlocks(song, add, &feed, stop, m_options.budgetSeconds, &result))
        return result;
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_global(meter.get(), &lufs) == EBUR128_SUCCESS)
        result.lufs = lufs;
    double peak = 0;
    for (unsigned c = 0; c < channels; ++c) {
        double p = 0;
        const int status = m_options.truePeak ? ebur128_true_peak(meter.get(), c, &p)
                                              : ebur128_sample_peak(meter.get(), c, &p);
        if (status == EBUR128_SUCCESS)
            peak = std::max(peak, p);
    }
    result.peakDb = peak > 0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
    if (result.outcome == Outcome::OverBudget)
        qCInfo(lcSound, "loudness analysis stopped after %.1f s, at %.0f s of %.0f s of music",
               result.wallSeconds, result.analysedSeconds, result.songSeconds);
    return result;
}
