// Even loudness: how fast a track's loudness is measured, how close a cheaper render comes to
// the program's own, and how far apart the tracks' levels lie with and without the gain.
//
//   bench_loudness [seconds of the dense file, default 180]
//
// Speed: the dense 16-channel file analysed on this thread (its CPU time): the whole song at
// the program's rate, cheaper renders of the whole song (lower rates, mono), and the analysis
// the program uses (windows through the song at the program's rate); the variants take turns,
// the better of two rounds each. Accuracy: each against the whole song at the program's rate,
// over every song below. Spread: the conformance files (those under 10 minutes) and generated
// songs of very different level (volume 20-127, velocity 25-127, 1-12 voices; and 3-minute ones
// with loud and quiet sections), measured with libebur128: rendered by FluidSynth's
// command-line player (`fluidsynth -ni -F`, the same SoundFont), by the program's synth as it
// plays, and by the program's synth through the gain and the true-peak limiter.

#include "benchsupport.h"
#include "levelsong.h"
#include "limiter.h"
#include "loudness.h"
#include "mmc.h"
#include "smf.h"
#include "soundfontfiles.h"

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

// The device on the manual clock, as the jukebox plays a file: opened, its figure waited for
// when `waitFigure` (as for a track measured ahead), played to its end and then what the
// limiter holds; measured as it comes out.
Measure deviceRender(Mmc& mmc, const QByteArray& path, bool waitFigure)
{
    Meter meter(Synth::SampleRate);
    mmc.setFileName(path);
    mmc.setCommand("Open");
    if (waitFigure)
        mmc.waitForLoudness(120000);
    mmc.setFrom(0);
    mmc.setCommand("Play");
    for (int tail = 2; tail > 0;) {
        tail -= mmc.Mode() != Mmc::ModePlaying;
        mmc.advance(Synth::SampleRate / 10);
        meter.add(mmc.renderedSamples().data(), mmc.renderedSamples().size() / 2);
    }
    mmc.setCommand("Close");
    return meter.result();
}

// From the first track's "Open" and "Play" to its first sound, a file never measured (its
// analysis starts beside it, as at the first Start): the wall time until the block that holds
// the sound has been rendered (blocks of 64 frames, rendered as fast as they can be), and the
// rendered time to it.
struct FirstSound
{
    double wallMs = 0;
    double renderedMs = 0;
};
std::optional<FirstSound> firstSound(Mmc& mmc, const QByteArray& path)
{
    const double t0 = bench::wallSeconds();
    mmc.setFileName(path);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    for (int frames = 0; frames < Synth::SampleRate * 2; frames += 64) {
        mmc.advance(64);
        const std::vector<float>& v = mmc.renderedSamples();
        const int64_t at = bench::firstSound(v.data(), v.size(), 1e-3f);
        if (at >= 0) {
            FirstSound f{(bench::wallSeconds() - t0) * 1e3,
                         double(frames + at / 2) * 1e3 / Synth::SampleRate};
            mmc.setCommand("Close");
            mmc.advance(Synth::SampleRate / 10);
            return f;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 180;
    const QByteArray soundFont = SoundFontFiles::findDefault();
    if (soundFont.isEmpty()) {
        std::fprintf(stderr, "bench_loudness: no General MIDI SoundFont installed\n");
        return 1;
    }
    QTemporaryDir dir;
    auto parse = [](const QByteArray& bytes) {
        return smf::parse(
            {reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())});
    };

    struct Variant
    {
        const char* name;
        LoudnessAnalysis::Options options;
    };
    auto whole = [](int rate, bool mono) {
        LoudnessAnalysis::Options o;
        o.sampleRate = rate;
        o.mono = mono;
        o.strideSeconds = 0;
        o.budgetSeconds = 1e9;
        return o;
    };
    LoudnessAnalysis::Options used;
    used.budgetSeconds = 1e9;
    // The first is the program's own render; the last is the analysis the program uses.
    const std::vector<Variant> variants = {
        {"whole song, 44100 Hz stereo", whole(Synth::SampleRate, false)},
        {"whole song, 22050 Hz", whole(22050, false)},
        {"whole song, 16000 Hz", whole(16000, false)},
        {"whole song, 11025 Hz", whole(11025, false)},
        {"whole song, 22050 Hz mono", whole(22050, true)},
        {"windows of 1 s every 4.5 s, 44100 Hz stereo (used)", used},
    };
    std::vector<std::unique_ptr<LoudnessAnalysis>> analyses;
    double loadSeconds = 0;
    for (const Variant& v : variants) {
        const double t0 = bench::wallSeconds();
        analyses.push_back(std::make_unique<LoudnessAnalysis>(soundFont, v.options));
        loadSeconds = std::max(loadSeconds, bench::wallSeconds() - t0);
        if (!analyses.back()->isValid()) {
            std::fprintf(stderr, "bench_loudness: %s\n", qPrintable(analyses.back()->error()));
            return 1;
        }
    }

    // Speed, on the dense file.
    const std::optional<smf::Song> dense = parse(bench::denseSong(seconds));
    if (!dense)
        return 1;
    std::vector<double> cost(variants.size(), 1e9); // CPU s per s of music
    std::vector<double> denseLufs(variants.size());
    for (int round = 0; round < 2; ++round) {
        for (size_t v = 0; v < variants.size(); ++v) {
            const double c0 = bench::threadCpuSeconds();
            const LoudnessAnalysis::Result r = analyses[v]->analyse(*dense);
            cost[v] = std::min(cost[v], (bench::threadCpuSeconds() - c0) / r.songSeconds);
            denseLufs[v] = r.lufs;
        }
    }

    // The songs: the conformance files that hold music, and generated ones.
    std::vector<Song> songs;
    QString conformance = qEnvironmentVariable("QUAVORIN_CONFORMANCE_DIR");
    if (conformance.isEmpty())
        conformance = QStringLiteral(QUAVORIN_SOURCE_DIR "/../shared/midi-conformance");
    int tooLong = 0;
    for (const QString& name : QDir(conformance).entryList({"*.mid"}, QDir::Files, QDir::Name)) {
        const QByteArray path = QFile::encodeName(QDir(conformance).filePath(name));
        if (std::optional<smf::Song> s = smf::load(path)) {
            if (s->lengthMs() > 600000)
                ++tooLong;
            else
                songs.push_back({name, path, std::move(*s)});
        }
    }
    const size_t conformanceCount = songs.size();
    struct Level
    {
        int volume, velocity, voices, seconds, sections;
    };
    const Level levels[] = {{20, 127, 1, 20, 0},   {127, 25, 1, 20, 0},   {40, 40, 2, 20, 0},
                            {20, 127, 12, 20, 0},  {64, 80, 4, 20, 0},    {127, 25, 12, 20, 0},
                            {127, 127, 1, 20, 0},  {127, 127, 12, 20, 0}, {100, 90, 4, 180, 9},
                            {110, 100, 8, 180, 40}};
    for (const Level& l : levels) {
        const QString name = QStringLiteral("level-%1-%2-%3-%4s-%5.mid")
                                 .arg(l.volume)
                                 .arg(l.velocity)
                                 .arg(l.voices)
                                 .arg(l.seconds)
                                 .arg(l.sections);
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        const QByteArray bytes = levelSong(l.volume, l.velocity, l.voices, l.seconds, l.sections);
        std::optional<smf::Song> song = parse(bytes);
        if (!song || !bench::writeFile(path, bytes))
            return 1;
        songs.push_back({name, path, std::move(*song)});
    }

    // How far each variant is from the whole song at the program's rate, over every song: the
    // largest difference where both measure, and the songs one of them finds below the gate.
    std::vector<double> worstDelta(variants.size(), 0.0);
    std::vector<QString> worstSong(variants.size());
    std::vector<int> gateDisagrees(variants.size(), 0);
    LoudnessAnalysis& full = *analyses.front();
    Spread fluid[2], plain[2], processed[2];
    for (size_t i = 0; i < songs.size(); ++i) {
        const int group = i < conformanceCount ? 0 : 1;
        const LoudnessAnalysis::Result reference = full.analyse(songs[i].song);
        LoudnessAnalysis::Result estimate;
        for (size_t v = 1; v < variants.size(); ++v) {
            const LoudnessAnalysis::Result r = analyses[v]->analyse(songs[i].song);
            if (std::isfinite(reference.lufs) != std::isfinite(r.lufs)) {
                ++gateDisagrees[v];
            } else if (std::isfinite(reference.lufs) &&
                       std::fabs(r.lufs - reference.lufs) > worstDelta[v]) {
                worstDelta[v] = std::fabs(r.lufs - reference.lufs);
                worstSong[v] = songs[i].name;
            }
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

    // Through the device end to end, even loudness on (each figure found before its track
    // plays, as for a track measured ahead) and off.
    Spread deviceOn[2], deviceOff[2];
    {
        Mmc::Options o;
        o.output = Mmc::Output::Manual;
        o.loudnessCache = dir.filePath("cache");
        Mmc on(o);
        o.evenLoudness = false;
        Mmc off(o);
        if (!on.waitUntilReady(120000) || !off.waitUntilReady(120000) || !on.hasSoundFont())
            return 1;
        for (size_t i = 0; i < songs.size(); ++i) {
            const int group = i < conformanceCount ? 0 : 1;
            deviceOn[group].add(deviceRender(on, songs[i].path, true));
            deviceOff[group].add(deviceRender(off, songs[i].path, false));
        }
    }

    // The first sound after Start, with and without even loudness, taking turns; each run a
    // fresh device and a file it has never measured.
    constexpr int FirstSoundRuns = 15;
    std::vector<double> wallOn, wallOff, renderedOn, renderedOff;
    for (int run = 0; run < FirstSoundRuns * 2; ++run) {
        const bool even = run % 2 == 0;
        const QByteArray path =
            QFile::encodeName(dir.filePath(QStringLiteral("first-%1.mid").arg(run)));
        // A length of its own: a file of other content, not in the cache.
        if (!bench::writeFile(path, levelSong(100, 100, 8, 60 + run)))
            return 1;
        Mmc::Options o;
        o.output = Mmc::Output::Manual;
        o.evenLoudness = even;
        o.loudnessCache = dir.filePath("first-cache");
        Mmc mmc(o);
        if (!mmc.waitUntilReady(120000))
            return 1;
        const std::optional<FirstSound> f = firstSound(mmc, path);
        if (!f) {
            std::fprintf(stderr, "bench_loudness: no first sound\n");
            return 1;
        }
        (even ? wallOn : wallOff).push_back(f->wallMs);
        (even ? renderedOn : renderedOff).push_back(f->renderedMs);
    }

    bench::Table table("Even loudness: analysis speed and accuracy, loudness spread");
    const double fullCost = cost.front() * 1e3;
    for (size_t v = 0; v < variants.size(); ++v) {
        const std::string what =
            bench::format("analysis, dense %d s file: CPU per s of music, %s (%.1fx real time)",
                          seconds, variants[v].name, 1.0 / cost[v]);
        if (v + 1 == variants.size())
            table.limit(what, cost[v] * 1e3, fullCost, "ms", 25.0);
        else
            table.info(what, bench::format("%.2f ms", cost[v] * 1e3),
                       bench::format("%.2f ms", fullCost),
                       bench::format("%.2f", cost[v] * 1e3 / fullCost));
    }
    for (size_t v = 1; v < variants.size(); ++v) {
        const std::string what = bench::format(
            "largest difference from the whole song at 44100 Hz, %s, %zu songs (worst %s; dense "
            "file %.2f vs %.2f LUFS; found below the gate by one side only: %d)",
            variants[v].name, songs.size(), qPrintable(worstSong[v]), denseLufs[v],
            denseLufs.front(), gateDisagrees[v]);
        if (v + 1 == variants.size())
            table.limit(what, worstDelta[v], 0, "LU", 0.5);
        else
            table.info(what, bench::format("%.2f LU", worstDelta[v]), "-");
    }
    const char* groups[] = {"conformance files", "generated songs"};
    for (int g = 0; g < 2; ++g) {
        table.info(bench::format("spread, %s, the program without gain", groups[g]),
                   plain[g].describe(), "fluidsynth -F: " + fluid[g].describe());
        table.info(bench::format("spread, %s, the program with gain and limiter", groups[g]),
                   processed[g].describe(), "-");
        table.limit(bench::format("spread, %s, with gain and limiter (%zu measured)", groups[g],
                                  processed[g].lufs.size()),
                    processed[g].range(), fluid[g].range(), "LU", 2.0, "%.1f");
        table.limit(bench::format("worst true peak, %s, with gain and limiter", groups[g]),
                    processed[g].worstPeak, fluid[g].worstPeak, "dBTP", TruePeakLimiter::CeilingDb,
                    "%.2f");
        table.info(bench::format("spread, %s, through the device, even loudness off", groups[g]),
                   deviceOff[g].describe(), "fluidsynth -F: " + fluid[g].describe());
        table.info(bench::format("spread, %s, through the device, even loudness on", groups[g]),
                   deviceOn[g].describe(), "-");
        table.limit(bench::format("spread, %s, through the device, on (%zu measured)", groups[g],
                                  deviceOn[g].lufs.size()),
                    deviceOn[g].range(), fluid[g].range(), "LU", 2.0, "%.1f");
        table.limit(bench::format("worst true peak, %s, through the device, on or off", groups[g]),
                    std::max(deviceOn[g].worstPeak, deviceOff[g].worstPeak), fluid[g].worstPeak,
                    "dBTP", TruePeakLimiter::CeilingDb, "%.2f");
    }
    // No more than the limiter's look-ahead (5.2 ms) later than without, and within a
    // millisecond of wall time: nothing waits for the analysis.
    table.limit("first sound after Start, even loudness on: rendered time (median)",
                bench::median(renderedOn), bench::median(renderedOff), "ms",
                bench::median(renderedOff) + 5.3);
    table.limit("first sound after Start, even loudness on: wall time to it (median)",
                bench::median(wallOn), bench::median(wallOff), "ms", bench::median(wallOff) + 1.0);
    table.note(bench::format(
        "Dense file %d s; %s; each analysis's SoundFont loaded in %.0f ms at most. The gain "
        "comes from the analysis used; songs with nothing above the meter's gate are left out "
        "of the spread, and %d conformance files of more than 10 minutes are left out of all "
        "but the speed. First sound: %d runs each, baseline even loudness off.",
        seconds, soundFont.constData(), loadSeconds * 1e3, tooLong, FirstSoundRuns));
    table.print();
    return 0;
}
