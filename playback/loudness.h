#pragma once

#include "sequencer.h"
#include "synth.h"

#include <QByteArray>
#include <QString>

#include <cmath>
#include <limits>
#include <memory>
#include <stop_token>

// libebur128's meter over interleaved float: integrated loudness and peak of what it is given.
class LoudnessMeter
{
public:
    // `truePeak`: the true peak (dBTP); else the sample peak (dBFS), which costs less.
    LoudnessMeter(int channels, int sampleRate, bool truePeak = true);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    bool isValid() const { return m_state != nullptr; }
    void add(const float* interleaved, size_t frames);
    // -inf when nothing came above the absolute gate (-70 LUFS).
    double lufs() const;
    // Over all channels; -inf for digital silence.
    double peakDb() const;

private:
    void* m_state = nullptr; // ebur128_state
    int m_channels;
    bool m_truePeak;
};

// A song's integrated loudness (EBU R128, through libebur128) and true peak, measured on a
// render of its own: a synth of its own with the program's settings and SoundFont, on the
// caller's thread (never the audio thread), faster than real time. Songs are analysed one after
// another, each by a fresh synth (its preset list, a few ms, loads as each song starts). A stop
// request ends an analysis within one block of rendering; an analysis that outlasts its budget ends
// too, with the figure of what it rendered so far.
class LoudnessAnalysis
{
public:
    // Every track is brought to this integrated loudness; the limiter keeps its true peak at or
    // below TruePeakLimiter::CeilingDb.
    static constexpr double TargetLufs = -18.0;
    // What a track is taken to measure until its figure is known: the median of General MIDI
    // files as people collect them, rendered at FluidSynth's default gain. Most files then play
    // within a few LU of the target from their first note, the loud ones under the limiter.
    static constexpr double FirstEstimateLufs = -25.0;
    static constexpr double MinGainDb = -30.0;
    static constexpr double MaxGainDb = 52.0; // a track at the meter's gate reaches the target
    // A render whose true peak stays below this is silence (FluidSynth leaves a trace of noise).
    static constexpr double SilenceDb = -100.0;

    // The gain that brings a track of `lufs` to the target; for a track with nothing above
    // the meter's absolute gate (silence), that of the first estimate.
    static double gainDb(double lufs);

    struct Options
    {
        int sampleRate = Synth::SampleRate;
        bool mono = false;    // the meter is given (left + right) / 2
        bool truePeak = true; // else the sample peak, which costs less
        // A song longer than wholeUpToSeconds (and three strides) is measured over windows of
        // windowSeconds every strideSeconds, each rendered from prerollSeconds before it, or
        // from the start of the notes held there, up to longestPrerollSeconds before;
        // strideSeconds 0: always the whole song. A short song costs little in whole, and a
        // few windows would tell little of it.
        double windowSeconds = 1.0;
        double strideSeconds = 4.5;
        double prerollSeconds = 0.3;
        double longestPrerollSeconds = 8.0;
        double wholeUpToSeconds = 60.0;
        // The analysis thread's own processor time, the SoundFont's loading aside: the time
        // it waits for a busy machine does not count, so the figure does not depend on what
        // else runs.
        double budgetSeconds = 20.0;
    };
    enum class Outcome
    {
        Complete,
        OverBudget, // the figures are of what was rendered
        Stopped,    // by a stop request: no figures
        Failed,     // no synth or SoundFont: no figures
    };
    struct Result
    {
        Outcome outcome = Outcome::Failed;
        double lufs = -std::numeric_limits<double>::infinity(); // integrated
        // dBTP (with Options::truePeak; else the sample peak, dBFS), before any gain.
        double peakDb = -std::numeric_limits<double>::infinity();
        double analysedSeconds = 0; // of music
        double songSeconds = 0;
        double wallSeconds = 0;
        QString error;
        bool hasFigure() const
        {
            return outcome == Outcome::Complete || outcome == Outcome::OverBudget;
        }
        // The gain for this track, or the first estimate's when there is no figure. A track
        // that sounds but stays below the meter's absolute gate (-70 LUFS) gets the largest.
        double gainDb() const
        {
            if (hasFigure() && !std::isfinite(lufs) && peakDb > SilenceDb)
                return MaxGainDb;
            return LoudnessAnalysis::gainDb(hasFigure() ? lufs : FirstEstimateLufs);
        }
    };

    // Loads the SoundFont at `soundFont` (native bytes) into a synth of its own.
    explicit LoudnessAnalysis(const QByteArray& soundFont, Options options);
    LoudnessAnalysis(const LoudnessAnalysis&) = delete;
    LoudnessAnalysis& operator=(const LoudnessAnalysis&) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    const Options& options() const { return m_options; }

    Result analyse(const smf::Song& song, std::stop_token stop = {});
    // The same for a song already made ready to play: one at the analysis's rate (the
    // device's track) is rendered as it is, with no copy of its own.
    Result analyse(std::shared_ptr<const Track> track, std::stop_token stop = {});

    // What the figures depend on besides the song: the SoundFont (path, size, time) and the
    // analysis's settings; the context for LoudnessCache. Known without making an analysis, so
    // that a song found in the cache needs no synth.
    QByteArray cacheContext() const { return cacheContext(m_soundFont, m_options); }
    static QByteArray cacheContext(const QByteArray& soundFont, Options options);

    // Calls `sink(interleaved stereo, frames)` with each block of the whole of `song` rendered
    // as the analysis renders it; false when there is no synth. For measuring what the program
    // makes of the render.
    template <class Sink> bool render(const smf::Song& song, Sink&& sink);

private:
    bool makeSynth(std::stop_token stop);
    bool renderBlocks(const std::shared_ptr<const Track>& track,
                      void (*sink)(void*, const float*, int), void* context, std::stop_token stop,
                      double budgetSeconds, bool whole, Result* result);

    Options m_options;
    QByteArray m_soundFont;
    std::unique_ptr<Synth> m_synth; // while a song is analysed
    QString m_error;
};

template <class Sink> bool LoudnessAnalysis::render(const smf::Song& song, Sink&& sink)
{
    Result result;
    auto call = [](void* context, const float* samples, int frames) {
        (*static_cast<std::remove_reference_t<Sink>*>(context))(samples, frames);
    };
    return renderBlocks(Track::prepare(song, m_options.sampleRate), call, &sink, {},
                        std::numeric_limits<double>::infinity(), true, &result);
}
