#include "loudness.h"

#include "logging.h"
#include "sequencer.h"
#include "soundfontfiles.h"

#include <QDateTime>
#include <QFileInfo>

#include <ebur128.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int BlockFrames = 1024;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The processor time the calling thread has used.
double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

LoudnessMeter::LoudnessMeter(int channels, int sampleRate, bool truePeak)
    : m_channels(channels), m_truePeak(truePeak)
{
    m_state = ebur128_init(unsigned(channels), unsigned(sampleRate),
                           EBUR128_MODE_I |
                               (truePeak ? EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_SAMPLE_PEAK));
}

LoudnessMeter::~LoudnessMeter()
{
    auto* st = static_cast<ebur128_state*>(m_state);
    if (st)
        ebur128_destroy(&st);
}

void LoudnessMeter::add(const float* interleaved, size_t frames)
{
    if (m_state)
        ebur128_add_frames_float(static_cast<ebur128_state*>(m_state), interleaved, frames);
}

double LoudnessMeter::lufs() const
{
    double lufs = -HUGE_VAL;
    if (!m_state ||
        ebur128_loudness_global(static_cast<ebur128_state*>(m_state), &lufs) != EBUR128_SUCCESS)
        return -HUGE_VAL;
    return lufs;
}

double LoudnessMeter::peakDb() const
{
    auto* st = static_cast<ebur128_state*>(m_state);
    double peak = 0;
    for (int c = 0; st && c < m_channels; ++c) {
        double p = 0;
        const int status = m_truePeak ? ebur128_true_peak(st, unsigned(c), &p)
                                      : ebur128_sample_peak(st, unsigned(c), &p);
        if (status == EBUR128_SUCCESS)
            peak = std::max(peak, p);
    }
    return peak > 0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
}

double LoudnessAnalysis::gainDb(double lufs)
{
    if (!std::isfinite(lufs))
        lufs = FirstEstimateLufs;
    return std::clamp(TargetLufs - lufs, MinGainDb, MaxGainDb);
}

namespace {

int boundedRate(int sampleRate)
{
    return std::clamp(sampleRate, 8000, 96000);
}

} // namespace

LoudnessAnalysis::LoudnessAnalysis(const QByteArray& soundFont, Options options)
    : m_options(options), m_soundFont(soundFont)
{
    m_options.sampleRate = boundedRate(m_options.sampleRate);
    // Whether a synth can be made is known at once; it goes again, as after every song, and
    // what it took goes back to the system: the first song's synth would not take all of it
    // again, and the thread's heap would hold some 1 MB more while that song is measured.
    makeSynth({});
    m_synth.reset();
    ::malloc_trim(0);
}

// A synth of its own for each song, made as its analysis starts and gone when it ends: what a
// song leaves in FluidSynth (tunings, effects still ringing) would otherwise change the figure
// of the next, and an analysis that waits for its next song holds no SoundFont. It reads the
// SoundFont as the device's synth does, so the samples both play are in memory once
// (SoundFontFiles). False when there is none: m_error says why, unless it was stopped.
bool LoudnessAnalysis::makeSynth(std::stop_token stop)
{
    auto synth = std::make_unique<Synth>(m_options.sampleRate);
    if (!synth->isValid()) {
        m_error = QStringLiteral("cannot create the FluidSynth synthesizer");
        return false;
    }
    // The device's reads come first, and what they read is then shared.
    synth->setYields(true);
    Synth* loading = synth.get();
    const std::stop_callback abandon(stop, [loading] { loading->abandonLoad(); });
    QString* error = &m_error;
    if (!loading->loadSoundFont(m_soundFont, error)) {
        if (stop.stop_requested()) {
            error->clear();
            return false;
        }
        if (error->isEmpty())
            *error = QStringLiteral("cannot load the SoundFont %1")
                         .arg(QString::fromLocal8Bit(m_soundFont));
        return false;
    }
    m_synth = std::move(synth);
    return true;
}

QByteArray LoudnessAnalysis::cacheContext(const QByteArray& soundFont, Options options)
{
    const QFileInfo font(QFile::decodeName(soundFont));
    // The version goes up with any change to what the render makes of a song: 2, the device's
    // track made ready once, as a file read again is (a track whose events queue up was made
    // ready twice before), and the synth answering to GS and XG messages sent to device 16.
    return "analysis 2, " + QByteArray::number(boundedRate(options.sampleRate)) + " Hz" +
           (options.mono ? " mono" : "") + ", windows " +
           QByteArray::number(options.windowSeconds) + '/' +
           QByteArray::number(options.strideSeconds) + '/' +
           QByteArray::number(options.prerollSeconds) + '/' +
           QByteArray::number(options.longestPrerollSeconds) + '/' +
           QByteArray::number(options.wholeUpToSeconds) + ", SoundFont " + soundFont + ' ' +
           QByteArray::number(font.size()) + ' ' +
           QByteArray::number(font.lastModified().toMSecsSinceEpoch());
}

bool LoudnessAnalysis::renderBlocks(const std::shared_ptr<const Track>& track,
                                    void (*sink)(void*, const float*, int), void* context,
                                    std::stop_token stop, double budgetSeconds, bool whole,
                                    Result* result)
{
    const auto started = std::chrono::steady_clock::now();
    // Should the SoundFont have gone since the last song, the analysis fails from then on,
    // saying why.
    if (!isValid() || !makeSynth(stop)) {
        result->outcome = isValid() ? Outcome::Stopped : Outcome::Failed;
        result->error = m_error;
        return false;
    }
    const double cpuStarted = threadCpuSeconds();
    const int rate = m_options.sampleRate;
    const smf::Song& song = track->song;
    result->songSeconds = double(track->endFrame) / rate;

    // A long song is measured over windows spread evenly through it, each started a little
    // earlier than it is measured, with the song's state (programs, controllers) chased there,
    // so that the notes struck just before a window sound in it as they would.
    const int64_t end = track->endFrame;
    const auto frames = [rate](double s) { return int64_t(std::max(0.0, s) * rate); };
    const int64_t window = std::max<int64_t>(BlockFrames, frames(m_options.windowSeconds));
    const int64_t stride = frames(m_options.strideSeconds);
    const int64_t preroll = std::max<int64_t>(BlockFrames, frames(m_options.prerollSeconds));
    const bool sampled = !whole && stride >= window &&
                         end > std::max(3 * stride, frames(m_options.wholeUpToSeconds));

    // Every preset the song can select is read before it renders, as for the device.
    {
        const std::stop_callback abandon(stop, [this] { m_synth->abandonLoad(); });
        m_synth->pinPresets(m_synth->reach().of(song), {});
    }
    Sequencer sequencer;
    sequencer.attachSynth(m_synth->synth());
    std::vector<float> block(size_t(BlockFrames) * 2);
    int64_t measured = 0;
    result->outcome = Outcome::Complete;
    // Where each note held at a window's start began (by channel and key; -1: none), so that
    // the window's render starts early enough for it to sound, up to longestPreroll before.
    const int64_t longestPreroll = std::max(preroll, frames(m_options.longestPrerollSeconds));
    std::vector<int64_t> onset(16 * 128, -1);
    size_t scanned = 0;
    int round = 0;
    for (int64_t from = 0; result->outcome == Outcome::Complete && from < end; from += stride) {
        const int64_t to = sampled ? std::min(end, from + window) : end;
        int64_t start = 0;
        if (sampled) {
            const std::vector<smf::Event>& events = track->song.events;
            for (; scanned < events.size() && track->frames[scanned] < from; ++scanned) {
                const smf::Event& e = events[scanned];
                const int kind = e.status & 0xF0;
                if ((kind == 0x90 || kind == 0x80) && e.a < 128)
                    onset[size_t((e.status & 0x0F) * 128 + e.a)] =
                        kind == 0x90 && e.b > 0 ? track->frames[scanned] : -1;
            }
            start = from - preroll;
            for (int64_t began : onset) {
                if (began >= 0)
                    start = std::min(start, std::max(began, from - longestPreroll));
            }
            start = std::max<int64_t>(0, start);
        }
        const uint64_t seq = sequencer.submit(track, true, start);
        for (;; ++round) {
            if (stop.stop_requested()) {
                result->outcome = Outcome::Stopped;
                break;
            }
            if (round % 16 == 15 && threadCpuSeconds() - cpuStarted > budgetSeconds) {
                result->outcome = Outcome::OverBudget;
                break;
            }
            const int n = sequencer.process(block.data(), block.data() + 1, 2, BlockFrames, true);
            // Until the sequencer has taken the song it fades out what sounded before.
            if (sequencer.takenSeq() != seq)
                continue;
            const int64_t at = sequencer.positionFrame();
            const int64_t lo = std::max(at - n, from), hi = std::min(at, to);
            if (hi > lo) {
                sink(context, block.data() + (lo - (at - n)) * 2, int(hi - lo));
                measured += hi - lo;
            }
            if (sequencer.endedSeq() == seq || at >= to)
                break;
        }
        if (!sampled)
            break;
    }
    sequencer.attachSynth(nullptr);
    m_synth.reset();
    result->analysedSeconds = double(measured) / rate;
    result->wallSeconds = seconds(started);
    return result->outcome != Outcome::Stopped;
}

LoudnessAnalysis::Result LoudnessAnalysis::analyse(const smf::Song& song, std::stop_token stop)
{
    return analyse(Track::prepare(song, m_options.sampleRate), stop);
}

LoudnessAnalysis::Result LoudnessAnalysis::analyse(std::shared_ptr<const Track> track,
                                                   std::stop_token stop)
{
    if (track->sampleRate != m_options.sampleRate)
        track = Track::prepare(track->song, m_options.sampleRate);
    Result result;
    struct Feed
    {
        LoudnessMeter meter;
        bool mono;
        std::vector<float> downmix;
    } feed{{m_options.mono ? 1 : 2, m_options.sampleRate, m_options.truePeak},
           m_options.mono,
           std::vector<float>(BlockFrames)};
    if (!feed.meter.isValid()) {
        result.error = QStringLiteral("cannot create the loudness meter");
        return result;
    }
    auto add = [](void* context, const float* samples, int frames) {
        auto* f = static_cast<Feed*>(context);
        if (!f->mono) {
            f->meter.add(samples, size_t(frames));
            return;
        }
        for (int i = 0; i < frames; ++i)
            f->downmix[size_t(i)] = 0.5f * (samples[2 * i] + samples[2 * i + 1]);
        f->meter.add(f->downmix.data(), size_t(frames));
    };
    if (!renderBlocks(track, add, &feed, stop, m_options.budgetSeconds, false, &result))
        return result;
    result.lufs = feed.meter.lufs();
    result.peakDb = feed.meter.peakDb();
    if (result.outcome == Outcome::OverBudget)
        qCInfo(lcSound, "loudness analysis stopped after %.1f s, at %.0f s of %.0f s of music",
               result.wallSeconds, result.analysedSeconds, result.songSeconds);
    return result;
}
