// Track start: from Next (">|") to the first rendered sample that carries sound, through the
// real window, for a dense 60-second file and for a file of 1 MB, with the SoundFont loaded,
// the tracks' presets pinned already; and for the dense file whose samples must be read first.
//
//   bench_trackstart [trials, default 20]
//
// The window runs offscreen with the device on the manual clock and the default General MIDI
// SoundFont. Each folder holds the file and a hushed one (a note at volume 0, then silence to
// its end), and with two tracks the play list takes them in turn: Next is clicked while the
// hushed track plays, so that the device fades it out as it would any track, and yet every
// sound after the click is the new track's.
//
// A start has three parts: the click, which closes the track that plays and takes the next one
// (read and made ready ahead, on a thread of its own, while the track before played) on the
// window's thread (wall time); the fade of the track that played
// (rendered time); the attack of the new track's first notes (rendered time, measured on its
// own by a start from silence). The close is the click's first step, so in real time the
// audio thread fades the old track while the window's thread reads the new file: a start
// takes the longer of the click and the fade, then the attack. On the manual clock the two
// run one after the other, so they are measured apart and added that way. The output's own
// buffer is left aside.
// The baseline is FluidSynth's own player starting the same file on a synth of the same
// settings with the same SoundFont (it reads the file in its first render). Renders are of
// 64 frames, 1.45 ms. The median of the trials counts.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "midiwriter.h"
#include "sequencer.h"
#include "soundfontfiles.h"
#include "synth.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>

#include <cstdio>

namespace {

constexpr int Block = 64;

struct Start
{
    double ms = 0;         // wall time to the render that carries sound, plus renderedMs
    double clickMs = 0;    // the click: the file read and made ready
    double renderedMs = 0; // rendered time before the first sound
};

// A note at volume 0 (the synth takes it, nothing is heard), then silence until `seconds`.
QByteArray hush(int seconds)
{
    MidiWriter w(0, 480);
    w.track().tempo(0, 500000).control(0, 0, 7, 0).noteOn(0, 0, 60, 100).noteOff(480, 0, 60);
    w.endOfTrack(uint32_t(seconds) * 960 - 480);
    return w.bytes();
}

// Renders blocks until one carries sound; false after a second of silence.
template <class Render> bool untilSound(Render&& render, Start& s, double t0)
{
    for (int64_t rendered = 0; rendered < Synth::SampleRate; rendered += Block) {
        const int64_t at = render();
        if (at >= 0) {
            s.renderedMs = double(rendered + at) * 1000.0 / Synth::SampleRate;
            s.ms = (bench::wallSeconds() - t0) * 1e3 + s.renderedMs;
            return true;
        }
    }
    return false;
}

// A big file is read off the window's thread: the time until it is read counts in its start.
void waitUntilRead(Mmc& mmc, double t0)
{
    while (mmc.isReading() && bench::wallSeconds() - t0 < 10)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

bool deviceStarts(FrmMain& frm, Start& s)
{
    Mmc& mmc = *frm.MMC;
    if (!mmc.FileName().endsWith("hush.mid"))
        frm.Cmd_Click(Transport::Next);
    mmc.advance(Synth::SampleRate / 2); // the hushed track plays for a while before the skip
    // On the manual clock that while takes a few ms of wall time: what the device does ahead
    // while a track plays (the next one read) is let end, as it would in real time.
    mmc.waitForReadAhead(10000);
    if (!mmc.FileName().endsWith("hush.mid") || mmc.Mode() != Mmc::ModePlaying)
        return false;
    const double t0 = bench::wallSeconds();
    frm.Cmd_Click(Transport::Next);
    waitUntilRead(mmc, t0);
    s.clickMs = (bench::wallSeconds() - t0) * 1e3;
    return untilSound(
        [&] {
            mmc.advance(Block);
            const std::vector<float>& v = mmc.renderedSamples();
            return bench::firstSound(v.data(), v.size());
        },
        s, t0);
}

bool baselineStarts(fluid_synth_t* synth, const QByteArray& path, Start& s)
{
    std::vector<float> buffer(size_t(Block) * 2);
    // Silence first: the synth holds nothing from the trial before.
    fluid_synth_system_reset(synth);
    for (int i = 0; i < 100; ++i)
        fluid_synth_write_float(synth, Block, buffer.data(), 0, 2, buffer.data(), 1, 2);
    const double t0 = bench::wallSeconds();
    FluidPtr<fluid_player_t> player(new_fluid_player(synth));
    fluid_player_add(player.get(), path.constData());
    fluid_player_play(player.get());
    const bool ok = untilSound(
        [&] {
            fluid_synth_write_float(synth, Block, buffer.data(), 0, 2, buffer.data(), 1, 2);
            return bench::firstSound(buffer.data(), buffer.size());
        },
        s, t0);
    fluid_player_stop(player.get());
    fluid_player_join(player.get());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const QByteArray soundFont = SoundFontFiles::findDefault();
    if (soundFont.isEmpty()) {
        std::fprintf(stderr, "bench_trackstart: no General MIDI SoundFont installed\n");
        return 1;
    }

    struct Case
    {
        const char* name;
        QByteArray song;
    };
    const Case cases[] = {{"dense 60 s file", bench::denseSong(60)},
                          {"1 MB file", bench::denseSongOfSize(1 << 20)}};
    TempTree tree;
    for (const Case& c : cases)
        if (!tree.file(QByteArray("scan/") + c.name + "/only/track.mid", c.song) ||
            !tree.file(QByteArray("scan/") + c.name + "/only/hush.mid", hush(60)))
            return 1;

    FrmMain frm(FrmMainOptions::manualClock(QString()));
    frm.Load();
    frm.show();
    if (!frm.MMC->waitUntilReady(120000) || !frm.MMC->hasSoundFont())
        return 1;

    FluidPtr<fluid_settings_t> settings(new_fluid_settings());
    Synth::configure(settings.get());
    FluidPtr<fluid_synth_t> synth(new_fluid_synth(settings.get()));
    if (fluid_synth_sfload(synth.get(), soundFont.constData(), 1) == FLUID_FAILED)
        return 1;

    struct Uncached
    {
        QByteArray track;
        double fade = 0;
        double baseline = 0;
    } uncached;
    bench::Table table("Track start: Next to the first sound, through the window");
    for (const Case& c : cases) {
        frm.dirList->setPath(tree.path(QByteArray("scan/") + c.name));
        frm.Cmd_Click(Transport::Start);
        if (frm.MMC->Mode() != Mmc::ModePlaying)
            return 1;
        std::vector<double> deviceClick, deviceRendered, baseline, baselineRendered;
        for (int i = 0; i < trials; ++i) {
            Start d, b;
            if (!deviceStarts(frm, d) ||
                !baselineStarts(synth.get(),
                                tree.path(QByteArray("scan/") + c.name + "/only/track.mid"), b)) {
                std::fprintf(stderr, "bench_trackstart: %s made no sound\n", c.name);
                return 1;
            }
            deviceClick.push_back(d.clickMs);
            deviceRendered.push_back(d.renderedMs);
            baseline.push_back(b.ms);
            baselineRendered.push_back(b.renderedMs);
        }
        const int seconds = frm.MMC->Length() / 1000;
        frm.Cmd_Click(Transport::Stop);
        // The attack alone: the track started with nothing to fade. The synth renders in blocks
        // of 64 frames and takes notes at the start of a block; after a fade it begins a fresh
        // block, so the start that counts is the one at a block's start, the quickest of a start
        // at each frame of a block.
        const QByteArray track = tree.path(QByteArray("scan/") + c.name + "/only/track.mid");
        double attack = 1e9;
        for (int phase = 0; phase < 64; ++phase) {
            frm.MMC->advance(Synth::SampleRate / 20 + phase);
            Start a;
            frm.PlayMidi(track);
            waitUntilRead(*frm.MMC, bench::wallSeconds());
            if (!untilSound(
                    [&] {
                        frm.MMC->advance(Block);
                        const std::vector<float>& v = frm.MMC->renderedSamples();
                        return bench::firstSound(v.data(), v.size());
                    },
                    a, bench::wallSeconds()))
                return 1;
            frm.MCISilence();
            attack = std::min(attack, a.renderedMs);
        }
        const double click = bench::median(deviceClick);
        const double fade = bench::median(deviceRendered) - attack;
        const double device = std::max(click, fade) + attack;
        table.limit(bench::format("%s (%.2f MB, %d s)", c.name, c.song.size() / 1e6, seconds),
                    device, bench::median(baseline), "ms", 5.0);
        table.info("  the click: the file read and made ready", bench::format("%.2f ms", click),
                   "-");
        table.info("  the fade of the track that played, meanwhile", bench::format("%.2f ms", fade),
                   "-");
        table.info("  rendered before the first sound, from silence",
                   bench::format("%.2f ms", attack),
                   bench::format("%.2f ms", bench::median(baselineRendered)));
        if (c.song.size() < (1 << 20))
            uncached = {track, fade, bench::median(baseline)};
    }

    // A track whose samples must be read first: before each trial, four other tracks of other
    // instruments play, so that the track's presets leave the cache and are unpinned. Its
    // presets are pinned after the fade of the track that played (the render thread lends the
    // synth only then), so the figure is the click, which on the manual clock pins them too,
    // plus the fade, plus the attack.
    // FluidSynth's sample cache is shared by the synths of a process: the baseline's would
    // answer the device's reads.
    synth.reset();
    std::vector<QByteArray> others;
    for (uint8_t program : {104, 112, 120, 127}) {
        MidiWriter w;
        w.track().program(0, 0, program).noteOn(0, 0, 60, 100).noteOff(48, 0, 60);
        others.push_back(tree.path("other" + QByteArray::number(program) + ".mid"));
        if (!tree.file("other" + QByteArray::number(program) + ".mid", w.endOfTrack().bytes()))
            return 1;
    }
    std::vector<double> readClick, readRendered;
    uint64_t readsBefore = 0, reads = 0;
    for (int i = 0; i < trials; ++i) {
        for (const QByteArray& other : others) {
            frm.PlayMidi(other);
            frm.MMC->advance(Synth::SampleRate / 10);
        }
        frm.MCISilence();
        frm.MMC->advance(Synth::SampleRate / 10); // nothing sounds: the presets left go
        readsBefore = SoundFontFiles::sampleReads();
        Start a;
        const double t0 = bench::wallSeconds();
        frm.PlayMidi(uncached.track);
        a.clickMs = (bench::wallSeconds() - t0) * 1e3;
        reads += SoundFontFiles::sampleReads() - readsBefore;
        if (!untilSound(
                [&] {
                    frm.MMC->advance(Block);
                    const std::vector<float>& v = frm.MMC->renderedSamples();
                    return bench::firstSound(v.data(), v.size());
                },
                a, t0))
            return 1;
        frm.MCISilence();
        readClick.push_back(a.clickMs);
        readRendered.push_back(a.renderedMs);
    }
    if (reads < uint64_t(trials)) {
        std::fprintf(stderr, "bench_trackstart: the track's samples were not read again\n");
        return 1;
    }
    const double readMs = bench::median(readClick);
    table.limit("dense 60 s file, its samples read first",
                readMs + uncached.fade + bench::median(readRendered), uncached.baseline, "ms",
                30.0);
    table.info("  the click: the file read, its presets pinned", bench::format("%.2f ms", readMs),
               "-");
    table.info("  reads of the SoundFont per start", bench::format("%.0f", double(reads) / trials),
               "-");
    table.note(bench::format(
        "Median of %d trials; renders of %d frames. Figure: the longer of the click and the "
        "fade (%d frames of the output), then the attack. Baseline: "
        "FluidSynth's player from silence, the wall time to the render that carries sound (it "
        "reads the file in its first render) plus the rendered time before the sound.",
        trials, Block, Sequencer::FadeFrames));
    table.print();
    return 0;
}
