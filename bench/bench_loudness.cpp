// Even loudness: how fast a track's loudness is measured, how close a cheaper render comes to
// the program's own, and how far apart the tracks' levels lie with and without the gain.
//
//   bench_loudness [seconds of the dense file, default 60]
//
// Speed: the dense 16-channel file analysed on this thread (its CPU time), at the program's
// rate and with cheaper renders. Spread: the conformance files and generated songs of very
// different level (volume 20-127, velocity 25-127, 1-12 voices), measured with libebur128:
// rendered by FluidSynth's command-line player (`fluidsynth -ni -F`, the same SoundFont), by
// the program's synth as it plays, and by the program's synth through the gain and the
// true-peak limiter.

#include "benchsupport.h"
#include "levelsong.h"
#include "limiter.h"
#include "loudness.h"
#include "smf.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

struct Measure
{
    double lufs = -HUGE_VAL;
    double peakDb = -HUGE_VAL;
};

// Loudness and true peak of interleaved stereo at `rate`.
class Meter
{
public:
    explicit Meter(int rate) : m_meter(2, rate) {}
    void add(const float* x, size_t frames) { m_meter.add(x, frames); }
    Measure result() const { return {m_meter.lufs(), m_meter.peakDb()}; }

private:
    LoudnessMeter m_meter;
};

struct Song
{
    QString name;
    QByteArray path;
    smf::Song song;
};

// The program's synth playing `song`, as it sounds without gain, and through the gain and
// the limiter.
void programRender(LoudnessAnalysis& full, const smf::Song& song, double gainDb, Measure* plain,
                   Measure* processed)
{
    Meter a(Synth::SampleRate), b(Synth::SampleRate);
    TruePeakLimiter limiter(Synth::SampleRate);
    limiter.jumpGainDb(gainDb);
    std::vector<float> block;
    full.render(song, [&](const float* x, int frames) {
        a.add(x, size_t(frames));
        block.assign(x, x + ptrdiff_t(frames) * 2);
        limiter.process(block.data(), frames);
        b.add(block.data(), size_t(frames));
    });
    block.assign(size_t(limiter.latencyFrames()) * 2, 0.0f);
    limiter.process(block.data(), limiter.latencyFrames());
    b.add(block.data(), size_t(limiter.latencyFrames()));
    *plain = a.result();
    *processed = b.result();
}

// FluidSynth's command-line player rendering the file to raw float; nothing when it failed.
std::optional<Measure> fluidsynthRender(const QByteArray& soundFont, const QByteArray& path,
                                        const QString& out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start("fluidsynth", {"-ni", "-q", "-F", out, "-T", "raw", "-O", "float", "-r",
                           QString::number(Synth::SampleRate), QFile::decodeName(soundFont),
                           QFile::decodeName(path)});
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    Meter m(Synth::SampleRate);
    m.add(reinterpret_cast<const float*>(bytes.constData()), size_t(bytes.size()) / 8);
    return m.result();
}

struct Spread
{
    std::vector<double> lufs;
    double worstPeak = -HUGE_VAL;
    int overCeiling = 0;
    void add(const Measure& m)
    {
        if (!std::isfinite(m.lufs))
            return; // nothing above the meter's gate: silence
        lufs.push_back(m.lufs);
        worstPeak = std::max(worstPeak, m.peakDb);
        overCeiling += m.peakDb > TruePeakLimiter::CeilingDb + 1e-9;
    }
    double range() const
    {
        if (lufs.empty())
            return 0;
        const auto [lo, hi] = std::minmax_element(lufs.begin(), lufs.end());
        return *hi - *lo;
    }
    std::string describe() const
    {
        if (lufs.empty())
            return "-";
        const auto [lo, hi] = std::minmax_element(lufs.begin(), lufs.end());
        return bench::format("%.1f LU (%.1f to %.1f, median %.1f LUFS; peak %.1f dBTP, %d over -1)",
                             *hi - *lo, *lo, *hi, bench::median(lufs), worstPeak, overCeiling);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const QByteArray soundFont = Synth::findDefaultSoundFont();
    if (soundFont.isEmpty()) {
        std::fprintf(stderr, "bench_loudness: no General MIDI SoundFont installed\n");
        return 1;
    }
    QTemporaryDir dir;

    // Speed, on the dense file.
    const QByteArray denseBytes = bench::denseSong(seconds);
    const std::optional<smf::Song> dense = smf::parse(
        {reinterpret_cast<const uint8_t*>(denseBytes.constData()), size_t(denseBytes.size())});
    if (!dense)
        return 1;
    struct Variant
    {
        const char* name;
        LoudnessAnalysis::Options options;
    };
    LoudnessAnalysis::Options fullOptions;
    fullOptions.sampleRate = Synth::SampleRate;
    fullOptions.budgetSeconds = 1e9;
    auto with = [&](int rate, bool mono, bool truePeak) {
        LoudnessAnalysis::Options o = fullOptions;
        o.sampleRate = rate;
        o.mono = mono;
        o.truePeak = truePeak;
        return o;
    };
    const LoudnessAnalysis::Options chosen = [] {
        LoudnessAnalysis::Options o;
        o.budgetSeconds = 1e9;
        return o;
    }();
    // The first is the program's own render; the last is the one the program uses.
    const std::vector<Variant> variants = {
        {"44100 Hz stereo, true peak (the program's render)", fullOptions},
        {"22050 Hz stereo, true peak", with(22050, false, true)},
        {"22050 Hz mono, true peak", with(22050, true, true)},
        {"22050 Hz stereo, sample peak", with(22050, false, false)},
        {"16000 Hz stereo, sample peak", with(16000, false, false)},
        {"11025 Hz stereo, sample peak", with(11025, false, false)},
        {"the analysis used", chosen},
    };
    struct Speed
    {
        double cpuPerSecond = 0; // s of CPU per s of music
        double lufs = 0;
    };
    std::vector<std::unique_ptr<LoudnessAnalysis>> analyses;
    std::vector<Speed> speeds;
    double loadSeconds = 0;
    for (const Variant& v : variants) {
        const double t0 = bench::wallSeconds();
        analyses.push_back(std::make_unique<LoudnessAnalysis>(soundFont, v.options));
        loadSeconds = std::max(loadSeconds, bench::wallSeconds() - t0);
        if (!analyses.back()->isValid()) {
            std::fprintf(stderr, "bench_loudness: %s\n", qPrintable(analyses.back()->error()));
            return 1;
        }
        Speed best{1e9, 0};
        for (int round = 0; round < 2; ++round) {
            const double c0 = bench::threadCpuSeconds();
            const LoudnessAnalysis::Result r = analyses.back()->analyse(*dense);
            const double cpu = bench::threadCpuSeconds() - c0;
            best.cpuPerSecond = std::min(best.cpuPerSecond, cpu / r.songSeconds);
            best.lufs = r.lufs;
        }
        speeds.push_back(best);
    }

    // The songs: the conformance files that hold music, and generated ones.
    std::vector<Song> songs;
    QString conformance = qEnvironmentVariable("QUAVORIN_CONFORMANCE_DIR");
    if (conformance.isEmpty())
        conformance = QStringLiteral(QUAVORIN_SOURCE_DIR "/../shared/midi-conformance");
    for (const QString& name : QDir(conformance).entryList({"*.mid"}, QDir::Files, QDir::Name)) {
        const QByteArray path = QFile::encodeName(QDir(conformance).filePath(name));
        if (std::optional<smf::Song> s = smf::load(path))
            songs.push_back({name, path, std::move(*s)});
    }
    const size_t conformanceCount = songs.size();
    struct Level
    {
        int volume, velocity, voices;
    };
    const Level levels[] = {{20, 25, 1}, {20, 127, 12}, {40, 60, 2},   {64, 80, 4},
                            {90, 40, 8}, {100, 100, 6}, {127, 25, 12}, {127, 127, 12}};
    for (const Level& l : levels) {
        const QString name =
            QStringLiteral("level-%1-%2-%3.mid").arg(l.volume).arg(l.velocity).arg(l.voices);
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        const QByteArray bytes = levelSong(l.volume, l.velocity, l.voices, 20);
        if (!bench::writeFile(path, bytes))
            return 1;
        songs.push_back({name, path,
                         *smf::parse({reinterpret_cast<const uint8_t*>(bytes.constData()),
                                      size_t(bytes.size())})});
    }

    // How far each cheaper render is from the program's own, over every song: the largest
    // difference where both measure, and the songs that one measures and the other finds below
    // the meter's gate.
    std::vector<double> worstDelta(variants.size(), 0.0);
    std::vector<int> gateDisagrees(variants.size(), 0);
    LoudnessAnalysis& full = *analyses.front();
    Spread fluid[2], plain[2], processed[2];
    for (size_t i = 0; i < songs.size(); ++i) {
        const int group = i < conformanceCount ? 0 : 1;
        const LoudnessAnalysis::Result reference = full.analyse(songs[i].song);
        LoudnessAnalysis::Result estimate;
        for (size_t v = 1; v < variants.size(); ++v) {
            const LoudnessAnalysis::Result r = analyses[v]->analyse(songs[i].song);
            if (std::isfinite(reference.lufs) != std::isfinite(r.lufs))
                ++gateDisagrees[v];
            else if (std::isfinite(reference.lufs))
                worstDelta[v] = std::max(worstDelta[v], std::fabs(r.lufs - reference.lufs));
            estimate = r;
        }
        Measure a, b;
        programRender(full, songs[i].song, estimate.gainDb(), &a, &b);
        plain[group].add(a);
        processed[group].add(b);
        if (std::optional<Measure> f =
                fluidsynthRender(soundFont, songs[i].path, dir.filePath("out.raw")))
            fluid[group].add(*f);
    }

    bench::Table table("Even loudness: analysis speed, cheaper renders, loudness spread");
    const double fullCost = speeds.front().cpuPerSecond * 1e3;
    for (size_t v = 0; v < variants.size(); ++v) {
        const double cost = speeds[v].cpuPerSecond * 1e3;
        const std::string what =
            bench::format("analysis, dense 16 channels, %s: CPU per s of music (%.1fx real time)",
                          variants[v].name, 1e3 / cost);
        if (v + 1 == variants.size())
            table.limit(what, cost, fullCost, "ms", 25.0);
        else
            table.info(what, bench::format("%.2f ms", cost), bench::format("%.2f ms", fullCost),
                       bench::format("%.2f", cost / fullCost));
    }
    for (size_t v = 1; v < variants.size(); ++v) {
        const std::string what = bench::format(
            "largest difference from the program's render, %s, %zu songs (dense file %.2f vs "
            "%.2f LUFS; songs one of them finds below the gate: %d)",
            variants[v].name, songs.size(), speeds[v].lufs, speeds.front().lufs, gateDisagrees[v]);
        if (v + 1 == variants.size())
            table.limit(what, worstDelta[v], 0, "LU", 0.5);
        else
            table.info(what, bench::format("%.2f LU", worstDelta[v]), "-");
    }
    const char* groups[] = {"conformance files", "generated songs"};
    for (int g = 0; g < 2; ++g) {
        table.info(bench::format("spread, %s, program without gain", groups[g]),
                   plain[g].describe(), "fluidsynth -F: " + fluid[g].describe());
        table.limit(bench::format("spread, %s, program with gain and limiter (%zu measured)",
                                  groups[g], processed[g].lufs.size()),
                    processed[g].range(), fluid[g].range(), "LU", 2.0, "%.1f");
        table.limit(bench::format("worst true peak, %s, with gain and limiter", groups[g]),
                    processed[g].worstPeak, fluid[g].worstPeak, "dBTP", TruePeakLimiter::CeilingDb,
                    "%.2f");
    }
    table.note(bench::format("Dense file %d s; %s; SoundFont loaded in %.0f ms at most. The gain "
                             "comes from the analysis used; songs with nothing above the meter's "
                             "gate are left out of the spread.",
                             seconds, soundFont.constData(), loadSeconds * 1e3));
    table.print();
    return 0;
}
