#include "handles.h"
#include "levelsong.h"
#include "limiter.h"
#include "loudness.h"
#include "loudnesscache.h"
#include "loudnesskeeper.h"
#include "midiwriter.h"
#include "mmc.h"
#include "smf.h"
#include "soundfontfiles.h"
#include "synth.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>
#include <numbers>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Allocations made by this thread while a test counts them: the limiter runs in the render
// callback, where nothing may allocate.
namespace {
thread_local bool countingAllocations = false;
thread_local int allocations = 0;
} // namespace

void* operator new(size_t size)
{
    if (countingAllocations)
        ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The program's own nothrow allocations (the synth's file reader) are freed by the delete
// below too.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    if (countingAllocations)
        ++allocations;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr int Rate = 44100;

struct Measure
{
    double lufs = -HUGE_VAL;
    double peakDb = -HUGE_VAL; // true peak
};

// libebur128's integrated loudness and true peak of interleaved stereo.
Measure measure(const std::vector<float>& stereo, int rate = Rate)
{
    LoudnessMeter meter(2, rate);
    meter.add(stereo.data(), stereo.size() / 2);
    return {meter.lufs(), meter.peakDb()};
}

// Runs `in` through the limiter in blocks of uneven length, then its latency's worth of
// silence; what comes out, aligned with the input. Interleaved, or as two buffers as an audio
// driver hands them over. Counts allocations while it processes.
std::vector<float> limit(TruePeakLimiter& limiter, std::vector<float> in, bool planar = false)
{
    const int latency = limiter.latencyFrames();
    in.resize(in.size() + size_t(latency) * 2, 0.0f);
    const int frames = int(in.size() / 2);
    std::vector<float> left(static_cast<size_t>(frames)), right(left);
    for (int i = 0; i < frames; ++i) {
        left[size_t(i)] = in[size_t(i) * 2];
        right[size_t(i)] = in[size_t(i) * 2 + 1];
    }
    static const int blocks[] = {173, 1, 512, 4096, 64};
    countingAllocations = true;
    for (int at = 0, i = 0; at < frames; ++i) {
        const int n = std::min(blocks[i % 5], frames - at);
        if (planar)
            limiter.process(left.data() + at, right.data() + at, 1, n);
        else
            limiter.process(in.data() + ptrdiff_t(at) * 2, n);
        at += n;
    }
    countingAllocations = false;
    if (planar) {
        for (int i = 0; i < frames; ++i) {
            in[size_t(i) * 2] = left[size_t(i)];
            in[size_t(i) * 2 + 1] = right[size_t(i)];
        }
    }
    in.erase(in.begin(), in.begin() + ptrdiff_t(latency) * 2);
    return in;
}

enum class Signal
{
    SquareBurst,   // full scale, between silences
    InterSample,   // a sine at a quarter of the rate whose samples miss its crests: +3 dBTP
    Click,         // one full-scale sample in silence
    LoudChord,     // three sines at -6 dBFS each
    QuietMix,      // three sines, true peak near -9 dBTP
    ConstantLevel, // DC at 0.01: the gain shows sample by sample
};

std::vector<float> signal(Signal kind, double seconds)
{
    const auto frames = size_t(seconds * Rate);
    std::vector<float> x(frames * 2, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / Rate;
        double l = 0, r = 0;
        switch (kind) {
        case Signal::SquareBurst:
            if (t >= 0.2 && t < seconds - 0.3)
                l = r = std::fmod(t * 441.0, 1.0) < 0.5 ? 1.0 : -1.0;
            break;
        case Signal::InterSample:
            l = r =
                std::sqrt(2.0) * std::sin(std::numbers::pi / 2 * double(i) + std::numbers::pi / 4);
            break;
        case Signal::Click:
            l = r = i == frames / 2 ? 1.0 : 0.0;
            break;
        case Signal::LoudChord:
        case Signal::QuietMix: {
            const double a = kind == Signal::LoudChord ? 0.5 : 0.1;
            const double w = 2 * std::numbers::pi * t;
            l = a * (std::sin(w * 220) + std::sin(w * 277.2) + std::sin(w * 329.6 + 1));
            r = a * (std::sin(w * 220 + 0.5) + std::sin(w * 311.1) + std::sin(w * 440));
            break;
        }
        case Signal::ConstantLevel:
            l = r = 0.01;
            break;
        }
        x[2 * i] = float(l);
        x[2 * i + 1] = float(r);
    }
    return x;
}

std::optional<smf::Song> parse(const QByteArray& bytes)
{
    return smf::parse({reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())});
}

// Plays `bytes` through the device on the manual clock from start to end, as the jukebox
// plays a file whose figure has been found (with even loudness on); what it rendered.
std::vector<float> playThroughDevice(const QByteArray& bytes, bool even, double volume = 1.0)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("song.mid"));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    file.close();
    Mmc::Options options;
    options.output = Mmc::Output::Manual;
    options.evenLoudness = even;
    options.loudnessCache = dir.filePath("cache");
    Mmc mmc(options);
    if (!mmc.waitUntilReady(60000))
        return {};
    mmc.setTimeFormat(0);
    mmc.setFileName(QFile::encodeName(file.fileName()));
    mmc.setCommand("Open");
    if (even && !mmc.waitForLoudness(60000))
        return {};
    mmc.setVolume(volume);
    mmc.setFrom(0);
    mmc.setCommand("Play");
    std::vector<float> out;
    const int step = Rate / 10;
    // To the end, and then what the limiter still holds.
    for (int tail = 2; tail > 0 && out.size() < size_t(Rate) * 2 * 600;) {
        tail -= mmc.Mode() != Mmc::ModePlaying;
        mmc.advance(step);
        out.insert(out.end(), mmc.renderedSamples().begin(), mmc.renderedSamples().end());
    }
    return out;
}

} // namespace

class TstLoudness : public QObject
{
    Q_OBJECT

    QByteArray m_soundFont;
    std::unique_ptr<LoudnessAnalysis> m_analysis; // as the program analyses
    std::unique_ptr<LoudnessAnalysis> m_full;     // the program's own render

    void needSoundFont()
    {
        if (!m_analysis)
            QSKIP("no General MIDI SoundFont installed (fluid-soundfont-gm)");
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_soundFont = SoundFontFiles::findDefault();
        if (m_soundFont.isEmpty())
            return;
        m_analysis = std::make_unique<LoudnessAnalysis>(m_soundFont, LoudnessAnalysis::Options{});
        LoudnessAnalysis::Options full;
        full.strideSeconds = 0;
        m_full = std::make_unique<LoudnessAnalysis>(m_soundFont, full);
        QVERIFY2(m_analysis->isValid() && m_full->isValid(), qPrintable(m_analysis->error()));
    }

    // Whatever comes in, nothing comes out above the ceiling, measured by libebur128; the
    // limiter leaves the level near the ceiling rather than crushing it, and never allocates.
    void limiterCeiling_data()
    {
        QTest::addColumn<Signal>("kind");
        QTest::addColumn<double>("gainDb");
        QTest::addColumn<bool>("planar");
        QTest::newRow("full-scale square burst") << Signal::SquareBurst << 0.0 << false;
        QTest::newRow("inter-sample peaks, +3 dBTP") << Signal::InterSample << 0.0 << false;
        QTest::newRow("one full-scale click") << Signal::Click << 0.0 << false;
        QTest::newRow("chord raised 12 dB") << Signal::LoudChord << 12.0 << false;
        QTest::newRow("square burst raised 20 dB, two buffers")
            << Signal::SquareBurst << 20.0 << true;
    }
    void limiterCeiling()
    {
        QFETCH(Signal, kind);
        QFETCH(double, gainDb);
        QFETCH(bool, planar);
        TruePeakLimiter limiter(Rate);
        limiter.jumpGainDb(gainDb);
        allocations = 0;
        const std::vector<float> out = limit(limiter, signal(kind, 1.5), planar);
        QCOMPARE(allocations, 0);
        const Measure m = measure(out);
        QVERIFY2(m.peakDb <= TruePeakLimiter::CeilingDb, qPrintable(QString::number(m.peakDb)));
        QVERIFY2(m.peakDb > TruePeakLimiter::CeilingDb - 1.5,
                 qPrintable(QString::number(m.peakDb)));
    }

    // Below the ceiling the signal comes out as it went in, times the gain, also once a loud
    // passage before it has been limited and released.
    void limiterTransparent_data()
    {
        QTest::addColumn<double>("gainDb");
        QTest::addColumn<bool>("loudFirst");
        QTest::addColumn<float>("tolerance");
        QTest::newRow("0 dB: bit for bit") << 0.0 << false << 0.0f;
        QTest::newRow("-6 dB") << -6.0 << false << 1e-6f;
        QTest::newRow("+6 dB, still below") << 6.0 << false << 1e-6f;
        QTest::newRow("after a limited burst") << 0.0 << true << 0.0f;
    }
    void limiterTransparent()
    {
        QFETCH(double, gainDb);
        QFETCH(bool, loudFirst);
        QFETCH(float, tolerance);
        std::vector<float> in = signal(Signal::QuietMix, 4.0);
        QVERIFY(measure(in).peakDb + gainDb < TruePeakLimiter::CeilingDb - 1);
        size_t from = 0;
        if (loudFirst) {
            const std::vector<float> burst = signal(Signal::SquareBurst, 1.0);
            std::copy(burst.begin(), burst.end(), in.begin());
            from = size_t(3.0 * Rate) * 2; // 2.3 s after the burst: released in full
        }
        TruePeakLimiter limiter(Rate);
        limiter.jumpGainDb(gainDb);
        const std::vector<float> out = limit(limiter, in);
        const auto gain = float(std::pow(10.0, gainDb / 20));
        float worst = 0;
        for (size_t i = from; i < in.size(); ++i)
            worst = std::max(worst, std::fabs(out[i] - in[i] * gain));
        QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
    }

    // A gain change moves evenly over two seconds, from wherever the gain stands (also in the
    // middle of another ramp), with no step a listener could hear; a jump is immediate.
    void gainRamp_data()
    {
        QTest::addColumn<double>("to");
        QTest::addColumn<double>("thenTo"); // set a second into the first ramp; NaN: none
        QTest::newRow("up 12 dB") << 12.0 << qQNaN();
        QTest::newRow("down 30 dB") << -30.0 << qQNaN();
        QTest::newRow("up, turned back down mid-way") << 12.0 << -6.0;
    }
    void gainRamp()
    {
        QFETCH(double, to);
        QFETCH(double, thenTo);
        TruePeakLimiter limiter(Rate);
        const std::vector<float> dc = signal(Signal::ConstantLevel, 1.0);
        std::vector<float> gains; // dB, per frame
        auto run = [&](double seconds) {
            for (int s = 0; s < int(seconds * 10); ++s) {
                std::vector<float> block(dc.begin(), dc.begin() + Rate / 10 * 2);
                limiter.process(block.data(), Rate / 10);
                for (size_t i = 0; i < block.size(); i += 2)
                    gains.push_back(float(20 * std::log10(block[i] / 0.01)));
            }
        };
        run(0.5);
        const size_t start = gains.size() + size_t(limiter.latencyFrames());
        limiter.setGainDb(to);
        if (std::isnan(thenTo)) {
            run(3.0);
        } else {
            run(1.0);
            limiter.setGainDb(thenTo);
            run(3.0);
            to = thenTo;
        }
        float step = 0;
        for (size_t i = start + 1; i < gains.size(); ++i)
            step = std::max(step, std::fabs(gains[i] - gains[i - 1]));
        QVERIFY2(step < 0.001f, qPrintable(QString::number(step)));
        // Half-way after a second of the first ramp; there after two of the last.
        if (std::isnan(thenTo))
            QVERIFY(std::fabs(gains[start + Rate] - to / 2) < 0.1);
        const size_t settled = start + (std::isnan(thenTo) ? 2 : 3) * Rate + 10;
        QVERIFY(std::fabs(gains[settled - 20] - to) > 1e-4);
        QVERIFY(std::fabs(gains[settled] - to) < 0.01);
        QCOMPARE(limiter.gainDb(), to);

        limiter.jumpGainDb(0);
        std::vector<float> block(dc.begin(), dc.begin() + 2 * limiter.latencyFrames() + 2);
        limiter.process(block.data(), limiter.latencyFrames() + 1);
        QCOMPARE(block.back(), 0.01f);
    }

    void gainRule_data()
    {
        QTest::addColumn<double>("lufs");
        QTest::addColumn<double>("gainDb");
        QTest::newRow("at the target") << -18.0 << 0.0;
        QTest::newRow("quiet") << -32.5 << 14.5;
        QTest::newRow("loud") << -9.0 << -9.0;
        QTest::newRow("far too quiet: the largest gain") << -70.0 << LoudnessAnalysis::MaxGainDb;
        QTest::newRow("far too loud: the smallest") << 20.0 << LoudnessAnalysis::MinGainDb;
        QTest::newRow("silence: the first estimate's")
            << -HUGE_VAL << LoudnessAnalysis::TargetLufs - LoudnessAnalysis::FirstEstimateLufs;
    }
    void gainRule()
    {
        QFETCH(double, lufs);
        QFETCH(double, gainDb);
        QCOMPARE(LoudnessAnalysis::gainDb(lufs), gainDb);
    }

    // Songs of very different level, analysed as the program analyses them, then played as the
    // program's synth plays them through the gain and the limiter: each at -18 LUFS within
    // 1 LU, never above -1 dBTP.
    void evenLoudness_data()
    {
        QTest::addColumn<int>("volume");
        QTest::addColumn<int>("velocity");
        QTest::addColumn<int>("voices");
        QTest::newRow("quiet controller, solo") << 20 << 127 << 1;
        QTest::newRow("soft notes, solo") << 127 << 25 << 1;
        QTest::newRow("quiet, soft, two voices") << 40 << 40 << 2;
        QTest::newRow("quiet controller, hard chords") << 20 << 127 << 12;
        QTest::newRow("middle") << 64 << 80 << 4;
        QTest::newRow("loud controller, soft notes") << 127 << 25 << 12;
        QTest::newRow("loud solo") << 127 << 127 << 1;
        QTest::newRow("loudest: 12 voices") << 127 << 127 << 12;
    }
    void evenLoudness()
    {
        needSoundFont();
        QFETCH(int, volume);
        QFETCH(int, velocity);
        QFETCH(int, voices);
        const std::optional<smf::Song> song = parse(levelSong(volume, velocity, voices, 12));
        QVERIFY(song);
        const LoudnessAnalysis::Result r = m_analysis->analyse(*song);
        QCOMPARE(r.outcome, LoudnessAnalysis::Outcome::Complete);
        QVERIFY(std::isfinite(r.lufs));

        TruePeakLimiter limiter(Synth::SampleRate);
        limiter.jumpGainDb(r.gainDb());
        std::vector<float> rendered;
        QVERIFY(m_full->render(*song, [&](const float* x, int frames) {
            rendered.insert(rendered.end(), x, x + ptrdiff_t(frames) * 2);
        }));
        const Measure m = measure(limit(limiter, rendered));
        QVERIFY2(std::fabs(m.lufs - LoudnessAnalysis::TargetLufs) <= 1.0,
                 qPrintable(QStringLiteral("%1 LUFS (%2 before, gain %3 dB)")
                                .arg(m.lufs)
                                .arg(measure(rendered).lufs)
                                .arg(r.gainDb())));
        QVERIFY2(m.peakDb <= TruePeakLimiter::CeilingDb, qPrintable(QString::number(m.peakDb)));
    }

    // The same songs played through the device as the jukebox plays them, its gain and limiter
    // in the render path: each at -18 LUFS within 1 LU, never above -1 dBTP.
    void deviceEvenLoudness_data() { evenLoudness_data(); }
    void deviceEvenLoudness()
    {
        needSoundFont();
        QFETCH(int, volume);
        QFETCH(int, velocity);
        QFETCH(int, voices);
        const Measure m = measure(playThroughDevice(levelSong(volume, velocity, voices, 12), true));
        QVERIFY2(std::fabs(m.lufs - LoudnessAnalysis::TargetLufs) <= 1.0,
                 qPrintable(QStringLiteral("%1 LUFS").arg(m.lufs)));
        QVERIFY2(m.peakDb <= TruePeakLimiter::CeilingDb, qPrintable(QString::number(m.peakDb)));
    }

    // Even loudness off: the file's own level, as the program's synth renders it alone, and
    // the limiter still in the path; the volume a linear factor on top.
    void deviceOwnLevelAndVolume_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<double>("listenerVolume");
        // Square leads on every channel, each a chord of six at full force: far above full
        // scale as FluidSynth renders it.
        MidiWriter burst;
        burst.track();
        for (uint8_t ch = 0; ch < 16; ++ch) {
            burst.program(0, ch, 80).control(0, ch, 7, 127).control(0, ch, 11, 127);
            for (uint8_t k = 0; k < 6; ++k)
                burst.noteOn(0, ch, uint8_t(36 + ch * 3 + k * 7), 127);
        }
        burst.noteOff(96 * 4, 0, 36).endOfTrack();
        QTest::newRow("full-scale square burst") << burst.bytes() << 1.0;
        QTest::newRow("quiet") << levelSong(40, 40, 2, 12) << 1.0;
        QTest::newRow("loudest: 12 voices") << levelSong(127, 127, 12, 12) << 1.0;
        QTest::newRow("middle at half volume") << levelSong(64, 80, 4, 12) << 0.5;
        QTest::newRow("silenced") << levelSong(64, 80, 4, 12) << 0.0;
    }
    void deviceOwnLevelAndVolume()
    {
        needSoundFont();
        QFETCH(QByteArray, bytes);
        QFETCH(double, listenerVolume);
        const std::optional<smf::Song> song = parse(bytes);
        QVERIFY(song);
        std::vector<float> alone;
        QVERIFY(m_full->render(*song, [&](const float* x, int frames) {
            alone.insert(alone.end(), x, x + ptrdiff_t(frames) * 2);
        }));
        const Measure own = measure(alone);
        const std::vector<float> played = playThroughDevice(bytes, false, listenerVolume);
        QVERIFY(!played.empty());
        if (listenerVolume == 0.0) {
            QVERIFY(std::all_of(played.begin(), played.end(), [](float v) { return v == 0; }));
            return;
        }
        const Measure m = measure(played);
        const double expected = own.lufs + 20 * std::log10(listenerVolume);
        // Below the ceiling the limiter changes nothing; what clips alone is held under it.
        if (own.peakDb <= TruePeakLimiter::CeilingDb)
            QVERIFY2(std::fabs(m.lufs - expected) <= 0.2,
                     qPrintable(QStringLiteral("%1 LUFS, alone %2").arg(m.lufs).arg(own.lufs)));
        else
            QVERIFY(QByteArray(QTest::currentDataTag()).contains("burst"));
        QVERIFY2(m.peakDb <= TruePeakLimiter::CeilingDb,
                 qPrintable(QStringLiteral("%1 dBTP, alone %2").arg(m.peakDb).arg(own.peakDb)));
    }

    // A track whose figure is not known yet starts at the first estimate's gain; the figure,
    // found beside it, moves it there over the ramp, not at once.
    void deviceFirstEstimateThenRamp()
    {
        needSoundFont();
        const QByteArray bytes = levelSong(20, 127, 1, 12);
        const std::optional<smf::Song> song = parse(bytes);
        QVERIFY(song);
        const double figure = m_analysis->analyse(*song).gainDb();
        const double estimate = LoudnessAnalysis::gainDb(LoudnessAnalysis::FirstEstimateLufs);
        QVERIFY(figure > estimate + 10);
        QTemporaryDir dir;
        QFile file(dir.filePath("song.mid"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        options.loudnessCache = QStringLiteral("none");
        Mmc mmc(options);
        QVERIFY(mmc.waitUntilReady(60000));
        mmc.setTimeFormat(0);
        mmc.setFileName(QFile::encodeName(file.fileName()));
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        mmc.advance(64);
        QCOMPARE(mmc.outputGainDb(), estimate);
        QVERIFY(mmc.waitForLoudness(60000));
        QCoreApplication::processEvents(); // the news of the figure
        mmc.advance(Rate);
        QVERIFY2(mmc.outputGainDb() > estimate + 1 && mmc.outputGainDb() < figure - 1,
                 qPrintable(QString::number(mmc.outputGainDb())));
        mmc.advance(Rate * 3 / 2);
        QVERIFY2(
            std::fabs(mmc.outputGainDb() - figure) < 1e-3,
            qPrintable(QStringLiteral("%1 dB, the figure %2").arg(mmc.outputGainDb()).arg(figure)));
    }

    // The next track's figure is found from what was read ahead for it while the track before
    // plays and is measured: its file is read once, for both, and the figure is there as it
    // opens. A file too large to read ahead is read as it opens, and measured from there.
    void nextTrackReadOnce_data()
    {
        QTest::addColumn<int>("padding"); // bytes of a meta event that make the file larger
        QTest::addColumn<int>("readsAhead");
        QTest::addColumn<bool>("knownAtStart");
        QTest::newRow("read ahead") << 0 << 1 << true;
        QTest::newRow("too large to read ahead") << (3 << 20) << 0 << false;
    }
    void nextTrackReadOnce()
    {
        needSoundFont();
        QFETCH(int, padding);
        QFETCH(int, readsAhead);
        QFETCH(bool, knownAtStart);
        MidiWriter w;
        w.track().meta(0, 0x7F, std::string(size_t(padding), 'x')).program(0, 0, 0);
        w.noteOn(0, 0, 60, 40).noteOff(96 * 16, 0, 60).endOfTrack();
        const QByteArray bytes = w.bytes();
        const double figure = m_analysis->analyse(*parse(bytes)).gainDb();
        QTemporaryDir dir;
        const auto write = [&](const char* name, const QByteArray& content) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return QByteArray();
            return QFile::encodeName(file.fileName());
        };
        const QByteArray playing = write("playing.mid", levelSong(64, 80, 4, 12));
        const QByteArray path = write("next.mid", bytes);
        QVERIFY(!playing.isEmpty() && !path.isEmpty());
        // Every open of the file, by any part of the device. The closes keep two reads one
        // after the other apart (inotify merges an event with the same one before it).
        const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        QVERIFY(::inotify_add_watch(watch.get(), path.constData(), IN_OPEN | IN_CLOSE_NOWRITE) >=
                0);
        int reads = 0;
        const auto readsNow = [&] {
            alignas(inotify_event) char events[4096];
            ssize_t n;
            while ((n = ::read(watch.get(), events, sizeof events)) > 0) {
                // A watch on a file: no names, so every event has the same size.
                for (size_t at = 0; at + sizeof(inotify_event) <= size_t(n);
                     at += sizeof(inotify_event))
                    reads += (reinterpret_cast<const inotify_event*>(events + at)->mask & IN_OPEN)
                                 ? 1
                                 : 0;
            }
            return reads;
        };

        Mmc::Options options;
        options.output = Mmc::Output::Manual;
        options.loudnessCache = QStringLiteral("none");
        Mmc mmc(options);
        QVERIFY(mmc.waitUntilReady(60000));
        mmc.setFileName(playing);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        mmc.prepare(path);
        QVERIFY(mmc.waitForReadAhead(60000));
        QVERIFY(mmc.waitForLoudness(60000));
        QCOMPARE(readsNow(), readsAhead);
        mmc.setFileName(path);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        mmc.advance(64);
        QCOMPARE(std::fabs(mmc.outputGainDb() - figure) < 1e-3, knownAtStart);
        QVERIFY(mmc.waitForLoudness(60000));
        QCoreApplication::processEvents(); // the news of the figure
        mmc.advance(Rate * 3);
        QCOMPARE(readsNow(), 1);
        QVERIFY2(
            std::fabs(mmc.outputGainDb() - figure) < 1e-3,
            qPrintable(QStringLiteral("%1 dB, the figure %2").arg(mmc.outputGainDb()).arg(figure)));
    }

    // A long song is measured over windows through it: within 0.5 LU of the whole song, also
    // when its level changes from section to section.
    void windowedAnalysis_data()
    {
        QTest::addColumn<int>("voices");
        QTest::addColumn<int>("sectionSeconds");
        QTest::addColumn<int>("noteSeconds");
        QTest::newRow("even, 70 s") << 6 << 0 << 0;
        QTest::newRow("loud and quiet sections of 9 s") << 4 << 9 << 0;
        QTest::newRow("one quiet section in the middle of 70 s") << 8 << 35 << 0;
        QTest::newRow("notes held for 5 s, across the windows' starts") << 3 << 0 << 5;
    }
    void windowedAnalysis()
    {
        needSoundFont();
        QFETCH(int, voices);
        QFETCH(int, sectionSeconds);
        QFETCH(int, noteSeconds);
        const std::optional<smf::Song> song =
            parse(levelSong(100, 90, voices, 70, sectionSeconds, noteSeconds));
        QVERIFY(song);
        const LoudnessAnalysis::Result windows = m_analysis->analyse(*song);
        const LoudnessAnalysis::Result whole = m_full->analyse(*song);
        QCOMPARE(windows.outcome, LoudnessAnalysis::Outcome::Complete);
        QVERIFY(windows.analysedSeconds < whole.analysedSeconds / 2);
        QVERIFY2(std::fabs(windows.lufs - whole.lufs) <= 0.5,
                 qPrintable(QStringLiteral("%1 vs %2 LUFS").arg(windows.lufs).arg(whole.lufs)));
    }

    // A song's figure does not depend on what was analysed before it: one that leaves its
    // tuning changed, its reverb ringing and notes held at its end, in between.
    void analysisIndependent()
    {
        needSoundFont();
        const std::optional<smf::Song> song = parse(levelSong(100, 90, 3, 4));
        MidiWriter w(0, 96);
        w.track().tempo(0, 500000).control(0, 0, 91, 127);
        w.sysex(0, {0x7F, 0x7F, 0x04, 0x04, 0x00, 0x4C, 0xF7}); // master coarse tuning +12
        w.sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x40, 0x7F, 0x7F, 0x7F, 0x7F,
                    0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x2F, 0xF7}); // GS scale
                                                                                  // tuning, part 1
        w.noteOn(0, 0, 60, 127).noteOn(0, 0, 64, 127).endOfTrack(192);
        const std::optional<smf::Song> other = parse(w.bytes());
        QVERIFY(song && other);
        const double first = m_analysis->analyse(*song).lufs;
        m_analysis->analyse(*other);
        QCOMPARE(m_analysis->analyse(*song).lufs, first);
    }

    // The analysis reads the SoundFont as the device does: what the device holds already is
    // not read a second time (FluidSynth keeps one copy of a sample for every synth that reads
    // it under the same name), and what it does not hold is read through the program's files.
    void analysisSharesSamples()
    {
        needSoundFont();
        const std::optional<smf::Song> song = parse(levelSong(100, 90, 6, 2));
        QVERIFY(song);
        uint64_t before = SoundFontFiles::sampleBytesRead();
        QVERIFY(m_analysis->analyse(*song).hasFigure());
        QVERIFY(SoundFontFiles::sampleBytesRead() > before);

        Synth device;
        QString why;
        QVERIFY2(device.loadSoundFont(m_soundFont, &why), qPrintable(why));
        QVERIFY(device.pinPresets(device.reach().of(*song), {}).allPinned);
        before = SoundFontFiles::sampleBytesRead();
        QVERIFY(m_analysis->analyse(*song).hasFigure());
        QCOMPARE(SoundFontFiles::sampleBytesRead(), before);
    }

    // The device's track, made ready at the analysis's rate, is measured as it is, and one made
    // at another rate is made again: the figures are those of the song.
    void analysisOfTrack_data()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("the analysis's rate") << Synth::SampleRate;
        QTest::newRow("another rate") << 22050;
    }
    void analysisOfTrack()
    {
        needSoundFont();
        QFETCH(int, rate);
        const std::optional<smf::Song> song = parse(levelSong(100, 90, 4, 70, 9));
        QVERIFY(song);
        const LoudnessAnalysis::Result ofSong = m_analysis->analyse(*song);
        const LoudnessAnalysis::Result ofTrack = m_analysis->analyse(Track::prepare(*song, rate));
        QVERIFY(ofSong.hasFigure());
        QCOMPARE(ofTrack.lufs, ofSong.lufs);
        QCOMPARE(ofTrack.peakDb, ofSong.peakDb);
        QCOMPARE(ofTrack.analysedSeconds, ofSong.analysedSeconds);
    }

    // An analysis reading samples waits, from its next read on, while the device reads some
    // of the same file: the two pinning the same presets at once read them once, but for the
    // sample the analysis was reading as the device began.
    void analysisYieldsToDevice()
    {
        needSoundFont();
        const std::optional<smf::Song> song = parse(levelSong(100, 90, 15, 2));
        QVERIFY(song);
        QString why;
        uint64_t before = SoundFontFiles::sampleBytesRead();
        {
            Synth alone;
            QVERIFY2(alone.loadSoundFont(m_soundFont, &why), qPrintable(why));
            QVERIFY(alone.pinPresets(alone.reach().of(*song), {}).allPinned);
        }
        const uint64_t once = SoundFontFiles::sampleBytesRead() - before;
        QVERIFY(once > 0);

        Synth analysis, device;
        analysis.setYields(true);
        QVERIFY2(analysis.loadSoundFont(m_soundFont, &why), qPrintable(why));
        QVERIFY2(device.loadSoundFont(m_soundFont, &why), qPrintable(why));
        before = SoundFontFiles::sampleBytesRead();
        bool analysisPinned = false;
        std::atomic<bool> analysed{false};
        std::thread reading([&] {
            analysisPinned = analysis.pinPresets(analysis.reach().of(*song), {}).allPinned;
            analysed.store(true);
        });
        // The device begins once the analysis has read its first sample.
        while (SoundFontFiles::sampleBytesRead() == before && !analysed.load())
            std::this_thread::yield();
        QVERIFY(device.pinPresets(device.reach().of(*song), {}).allPinned);
        reading.join();
        QVERIFY(analysisPinned);
        const uint64_t both = SoundFontFiles::sampleBytesRead() - before;
        QVERIFY2(
            both < once + once / 8,
            qPrintable(QStringLiteral("%1 bytes read by both, %2 by one").arg(both).arg(once)));
    }

    // The device pins and lets go of a song's instruments while analyses of the same song come
    // and go on another thread, as in continuous play: FluidSynth's sample cache, which the two
    // share, must never free a sample one of them still holds. Afterwards the device's samples
    // sound as a synth's of its own do.
    void sharedSamplesSurviveSynthsComingAndGoing()
    {
        needSoundFont();
        const std::optional<smf::Song> song = parse(levelSong(100, 90, 15, 2));
        QVERIFY(song);
        QString why;
        Synth device;
        QVERIFY2(device.loadSoundFont(m_soundFont, &why), qPrintable(why));
        const PresetNotes wanted = device.reach().of(*song);
        std::atomic<bool> done{false};
        std::atomic<int> analyses{0};
        std::thread analysing([&] {
            while (!done.load()) {
                Synth analysis;
                analysis.setYields(true);
                if (analysis.loadSoundFont(m_soundFont, &why))
                    analysis.pinPresets(analysis.reach().of(*song), {});
                analyses.fetch_add(1);
            }
        });
        // The analysis waits while the device pins (Yielding): the device leaves it room.
        for (int round = 0; round < 20 || analyses.load() < 6; ++round) {
            QVERIFY(device.pinPresets(wanted, {}).allPinned);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            device.pinPresets({}, {});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done.store(true);
        analysing.join();
        QVERIFY(device.pinPresets(wanted, {}).allPinned);

        Synth alone;
        QVERIFY2(alone.loadSoundFont(m_soundFont, &why), qPrintable(why));
        QVERIFY(alone.pinPresets(wanted, {}).allPinned);
        const auto strike = [&](Synth& s) {
            fluid_synth_program_change(s.synth(), 0, 48); // strings: long samples, looped
            fluid_synth_noteon(s.synth(), 0, 60, 100);
            std::vector<float> out(2 * 4096);
            fluid_synth_write_float(s.synth(), 4096, out.data(), 0, 2, out.data(), 1, 2);
            return out;
        };
        QCOMPARE(strike(device), strike(alone));
    }

    // A long track gives up after its budget with the figure of what it rendered; a stop
    // request from another thread ends it with no figure; no SoundFont, or a song with nothing
    // to hear, leaves the first estimate's gain.
    void analysisBounds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<LoudnessAnalysis::Outcome>("outcome");
        QTest::addColumn<bool>("figure");
        QTest::addColumn<double>("gainDb"); // NaN: the figure's
        const double first = LoudnessAnalysis::TargetLufs - LoudnessAnalysis::FirstEstimateLufs;
        QTest::newRow("30 minutes, budget 0.3 s")
            << "budget" << LoudnessAnalysis::Outcome::OverBudget << true << qQNaN();
        QTest::newRow("30 minutes, stopped")
            << "stop" << LoudnessAnalysis::Outcome::Stopped << false << first;
        QTest::newRow("no SoundFont")
            << "nofont" << LoudnessAnalysis::Outcome::Failed << false << first;
        QTest::newRow("silence") << "silence" << LoudnessAnalysis::Outcome::Complete << true
                                 << first;
        QTest::newRow("below the meter's gate") << "faint" << LoudnessAnalysis::Outcome::Complete
                                                << true << LoudnessAnalysis::MaxGainDb;
    }
    void analysisBounds()
    {
        needSoundFont();
        QFETCH(QString, how);
        QFETCH(LoudnessAnalysis::Outcome, outcome);
        QFETCH(bool, figure);
        QFETCH(double, gainDb);
        LoudnessAnalysis::Options options;
        options.budgetSeconds = 0.3;
        LoudnessAnalysis analysis(
            how == "nofont" ? QByteArray("/nonexistent/font.sf2") : m_soundFont, options);
        QCOMPARE(analysis.isValid(), how != "nofont");
        MidiWriter silent(0, 96);
        silent.track().tempo(0, 500000).endOfTrack(96 * 10);
        const std::optional<smf::Song> song =
            parse(how == "silence" ? silent.bytes()
                  : how == "faint" ? levelSong(20, 25, 1, 10)
                                   : levelSong(100, 100, 12, 1800));
        QVERIFY(song);
        LoudnessAnalysis::Result r;
        if (how == "stop") {
            std::jthread worker([&](std::stop_token stop) { r = analysis.analyse(*song, stop); });
            worker.request_stop();
        } else {
            r = analysis.analyse(*song);
        }
        QCOMPARE(r.outcome, outcome);
        QCOMPARE(r.hasFigure(), figure);
        if (how == "budget") {
            QVERIFY(std::isfinite(r.lufs));
            QVERIFY(r.analysedSeconds > 0 && r.analysedSeconds < r.songSeconds);
        }
        if (how == "nofont")
            QVERIFY(!r.error.isEmpty());
        if (!std::isnan(gainDb))
            QCOMPARE(r.gainDb(), gainDb);
    }

    // The budget counts the analysis's own work, not its waits: on a processor shared with
    // five spinning threads, as the idle-priority measuring thread is on a busy machine, a song
    // whose work is well inside the budget is measured whole, to the figure it has alone.
    void analysisBudgetIsItsOwnWork()
    {
        needSoundFont();
        const std::optional<smf::Song> song = parse(levelSong(100, 100, 12, 8));
        QVERIFY(song);
        const auto cpuSeconds = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
        };
        // What the song's analysis costs in this build, its synth's making included.
        const double before = cpuSeconds();
        const LoudnessAnalysis::Result alone = m_analysis->analyse(*song);
        const double cost = cpuSeconds() - before;
        QCOMPARE(alone.outcome, LoudnessAnalysis::Outcome::Complete);
        LoudnessAnalysis::Options options;
        options.budgetSeconds = 3 * cost;
        LoudnessAnalysis analysis(m_soundFont, options);

        cpu_set_t one;
        QCOMPARE(::sched_getaffinity(0, sizeof one, &one), 0);
        int cpu = 0;
        while (!CPU_ISSET(cpu, &one))
            ++cpu;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const auto onThatCpu = [&one] {
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        };
        std::atomic<bool> done = false;
        std::vector<std::jthread> spinners;
        for (int i = 0; i < 5; ++i)
            spinners.emplace_back([&] {
                onThatCpu();
                while (!done.load(std::memory_order_relaxed)) {
                }
            });
        LoudnessAnalysis::Result shared;
        std::thread([&] {
            onThatCpu();
            shared = analysis.analyse(*song);
        }).join();
        done = true;
        spinners.clear();
        QVERIFY2(shared.wallSeconds > options.budgetSeconds,
                 qPrintable(QStringLiteral("it waited %1 s of a budget of %2 s")
                                .arg(shared.wallSeconds)
                                .arg(options.budgetSeconds)));
        QCOMPARE(shared.outcome, LoudnessAnalysis::Outcome::Complete);
        QCOMPARE(shared.lufs, alone.lufs);
    }

    void cacheRoundTrip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("cache/loudness");
        const LoudnessCache::Entry a{-23.456, -2.5}, silent{-HUGE_VAL, -HUGE_VAL};
        QByteArray keyA, keySilent;
        {
            LoudnessCache cache(path, "font A");
            keyA = cache.keyOf("song a");
            keySilent = cache.keyOf("song b");
            QVERIFY(keyA != keySilent);
            QVERIFY(!cache.find(keyA));
            QVERIFY(cache.store(keyA, a));
            QVERIFY(cache.store(keySilent, silent));
        }
        LoudnessCache again(path, "font A");
        QCOMPARE(again.find(keyA)->lufs, -23.46); // kept to a hundredth
        QCOMPARE(*again.find(keySilent), silent);
        // Another SoundFont, or other settings: another key for the same bytes.
        QVERIFY(LoudnessCache(path, "font B").keyOf("song a") != keyA);
        if (m_analysis) {
            QVERIFY(m_analysis->cacheContext().contains(m_soundFont));
            QVERIFY(m_analysis->cacheContext() != m_full->cacheContext());
        }

        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.path()));
        QCOMPARE(LoudnessCache::defaultPath(), dir.path() + "/quavorin/loudness");
    }

    // A cache file that cannot be trusted is read for what makes sense in it and rebuilt at
    // the next store, or bypassed when it cannot be written; nothing waits, nothing crashes.
    void cacheBadFiles_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("goodFound"); // a good entry written before the damage
        QTest::addColumn<bool>("stored");    // whether the next store reaches the disk
        QTest::newRow("missing") << "missing" << false << true;
        QTest::newRow("garbage") << "garbage" << false << true;
        QTest::newRow("another header") << "header" << false << true;
        QTest::newRow("bad lines around a good one") << "lines" << true << true;
        QTest::newRow("too large") << "large" << false << true;
        QTest::newRow("a FIFO") << "fifo" << false << true;
        QTest::newRow("a folder in its place") << "folder" << false << false;
        QTest::newRow("its folder is a file") << "parentfile" << false << false;
        QTest::newRow("full disk") << "full" << true << false;
    }
    void cacheBadFiles()
    {
        QFETCH(QString, damage);
        QFETCH(bool, goodFound);
        QFETCH(bool, stored);
        QTemporaryDir dir;
        QString path = dir.filePath("loudness");
        const QByteArray good = LoudnessCache(path).keyOf("good");
        const QByteArray next = LoudnessCache(path).keyOf("next");
        const LoudnessCache::Entry entry{-20, -3};
        auto write = [&](const QByteArray& bytes) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        if (damage == "garbage")
            write(QByteArray(5000, '\xff') + "\n\0\n" + good);
        else if (damage == "header")
            write("quavorin-loudness 9\n" + good + " -20.00 -3.00\n");
        else if (damage == "lines")
            write("quavorin-loudness 1\n" + good.left(63) + " -1 -1\n" + good + " nan -3\n" + good +
                  " -20.00 -3.00\n" + good.toUpper() + " -5 -5\n" + next + " -5 -5 -5\n" + next +
                  " 1e300 -5\n\n" + next);
        else if (damage == "large") {
            write("quavorin-loudness 1\n" + good + " -20.00 -3.00\n");
            QVERIFY(QFile::resize(path, LoudnessCache::MaxFileBytes + 1));
        } else if (damage == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (damage == "folder")
            QVERIFY(QDir(dir.path()).mkdir("loudness"));
        else if (damage == "parentfile") {
            write("a file");
            path += "/loudness";
        } else if (damage == "full")
            QVERIFY(LoudnessCache(path).store(good, entry));

        // A full disk: no write may grow a file past a few bytes (SIGXFSZ ignored, so that the
        // write fails as on a full disk).
        rlimit old{};
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (damage == "full") {
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit tiny = old;
            tiny.rlim_cur = 16;
            setrlimit(RLIMIT_FSIZE, &tiny);
        }
        LoudnessCache cache(path);
        QCOMPARE(bool(cache.find(good)), goodFound);
        QCOMPARE(cache.store(next, entry), stored);
        if (damage == "full")
            setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        QCOMPARE(*cache.find(next), entry); // in memory, whatever the disk did

        LoudnessCache reread(path);
        QCOMPARE(bool(reread.find(next)), stored);
        QCOMPARE(bool(reread.find(good)), goodFound); // a failed write left the old file whole
    }

    // A song whose figure is in the cache gets it without a synth being made for it: nothing
    // holds the SoundFont anew, as would a synth loading it beside the device's as it starts.
    void knownSongNeedsNoSynth()
    {
        needSoundFont();
        QTemporaryDir dir;
        const QByteArray song = levelSong(100, 90, 6, 2);
        const QByteArray path = QFile::encodeName(dir.filePath("song.mid"));
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(song) == song.size());
        file.close();
        const QString cachePath = dir.filePath("loudness");
        {
            LoudnessCache cache(cachePath, LoudnessAnalysis::cacheContext(
                                               m_soundFont, LoudnessAnalysis::Options{}));
            QVERIFY(cache.store(cache.keyOf(song), {-30.0, -6.0}));
        }
        const auto heldSerial = [this] {
            const auto never = std::make_shared<const std::atomic<bool>>(false);
            QString why;
            bool opened = false;
            const auto held = SoundFontFiles::instance().hold(m_soundFont, never, &why, &opened);
            const uint64_t serial = held ? held->serial : 0;
            SoundFontFiles::instance().release(held);
            return serial;
        };
        const uint64_t before = heldSerial();
        QVERIFY(before > 0);
        {
            LoudnessKeeper keeper(cachePath);
            keeper.setSoundFont(m_soundFont);
            keeper.request(path, {}, true);
            QVERIFY(keeper.waitIdle(60000));
            QCOMPARE(keeper.knownGainDb(path), LoudnessAnalysis::gainDb(-30.0));
        }
        // Held again by this test alone, or still held by another: never by a synth between.
        QVERIFY(heldSerial() <= before + 1);
    }
};

QTEST_GUILESS_MAIN(TstLoudness)
#include "tst_loudness.moc"
