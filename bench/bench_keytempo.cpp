// The singer's key and tempo, changed while a track plays, offline on the manual clock with the
// default General MIDI SoundFont.
//
//   bench_keytempo
//
// Key: a note struck every 5 ms; at 20 moments the key moves a semitone, into the keys whose
// zones are pinned ahead, and the blocks are counted until a note at the new pitch sounds. The
// baseline is one audio block. Then the dense song jumps 6 times to keys beyond those pinned:
// the wall time until the device plays in the new key (its zones read from the page cache
// meanwhile), against the wall time of a block after a step.
// Tempo: the dense song (16 channels) for 12 s with the tempo changed 20 times between 50 and
// 200 %, against the same song at a steady 50, 100 and 200 %: the longest silent stretch (no
// sample above 1e-4) and the loudest 10 ms (RMS), which a gap or a burst at a change would show.

#include "benchsupport.h"
#include "midiwriter.h"
#include "mmc.h"
#include "soundfontfiles.h"
#include "synth.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

struct Listen
{
    double longestSilentMs = 0;
    double loudestRms = 0;
    double peak = 0;
};

// Plays `path` from its start for `seconds`, setting the tempo to tempos[i] at changes[i] ms.
Listen listen(Mmc& mmc, const QByteArray& path, int seconds, const std::vector<int>& changes,
              const std::vector<int>& tempos, int steady)
{
    mmc.setCommand("Close");
    mmc.advance(Synth::PeriodFrames);
    mmc.setTempo(steady);
    mmc.setFileName(path);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    // Past the start's fade and the first notes' attack.
    mmc.advance(Synth::SampleRate / 10);
    const int window = Synth::SampleRate / 100;
    Listen l;
    int64_t silent = 0, longest = 0;
    double sum = 0;
    int inWindow = 0;
    size_t next = 0;
    const int64_t total = int64_t(seconds) * Synth::SampleRate;
    for (int64_t at = 0; at < total; at += Synth::PeriodFrames) {
        if (next < changes.size() && at * 1000 / Synth::SampleRate >= changes[next])
            mmc.setTempo(tempos[next++]);
        mmc.advance(Synth::PeriodFrames);
        const std::vector<float>& s = mmc.renderedSamples();
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            const double x = std::max(std::fabs(s[i]), std::fabs(s[i + 1]));
            l.peak = std::max(l.peak, x);
            silent = x > 1e-4 ? 0 : silent + 1;
            longest = std::max(longest, silent);
            sum += double(s[i]) * s[i] + double(s[i + 1]) * s[i + 1];
            if (++inWindow == window) {
                l.loudestRms = std::max(l.loudestRms, std::sqrt(sum / (2.0 * window)));
                sum = 0;
                inWindow = 0;
            }
        }
    }
    l.longestSilentMs = double(longest) * 1000 / Synth::SampleRate;
    return l;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Mmc::Options options;
    options.output = Mmc::Output::Manual;
    Mmc mmc(options);
    if (!mmc.waitUntilReady(120000) || !mmc.hasSoundFont()) {
        std::fprintf(stderr, "bench_keytempo: no General MIDI SoundFont installed\n");
        return 1;
    }
    const double blockMs = Synth::PeriodFrames * 1000.0 / Synth::SampleRate;

    // Key: at 120 bpm and division 480 a tick is about 1 ms.
    MidiWriter strikes(0, 480);
    strikes.track().program(0, 0, 16);
    for (int i = 0; i < 4000; ++i)
        strikes.noteOn(i ? 1 : 0, 0, 60, 100).noteOff(4, 0, 60);
    strikes.endOfTrack();
    const QByteArray strikesPath = QFile::encodeName(dir.filePath("strikes.mid"));
    const QByteArray densePath = QFile::encodeName(dir.filePath("dense.mid"));
    constexpr int Seconds = 12;
    if (!strikes.save(strikesPath) ||
        !bench::writeFile(densePath, bench::denseSong(2 * Seconds + 1)))
        return 1;
    mmc.setFileName(strikesPath);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    mmc.advance(Synth::SampleRate / 10);
    int worstBlocks = 0;
    int key = 0;
    for (int change = 0; change < 20; ++change) {
        key += change % 8 < 2 || change % 8 >= 6 ? 1 : -1; // 1 2 1 0 -1 -2 -1 0 ...
        mmc.setKey(key);
        int blocks = 0;
        for (bool heard = false; !heard && blocks < 100;) {
            mmc.advance(Synth::PeriodFrames);
            ++blocks;
            for (int k : mmc.probe()->keysSounding(0))
                heard = heard || k == 60 + key;
        }
        worstBlocks = std::max(worstBlocks, blocks);
        mmc.advance(Synth::SampleRate / 20 + change * 37); // another place in the blocks
    }
    mmc.setKey(0);

    // Jumps, each to keys none of the jumps before pinned, and a step after each.
    mmc.setCommand("Close");
    mmc.advance(Synth::PeriodFrames);
    mmc.setFileName(densePath);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    mmc.advance(Synth::SampleRate / 10);
    std::vector<double> jumpMs, stepMs;
    uint64_t jumpBytes = 0;
    for (const int jump : {12, -12, 6, -6, 9, -9}) {
        const uint64_t read = SoundFontFiles::sampleBytesRead();
        const double t0 = bench::wallSeconds();
        mmc.setKey(jump);
        for (int blocks = 0; mmc.key() != jump && blocks < 100; ++blocks)
            mmc.advance(Synth::PeriodFrames);
        mmc.advance(Synth::PeriodFrames); // the first block in the new key
        jumpMs.push_back((bench::wallSeconds() - t0) * 1000);
        jumpBytes += SoundFontFiles::sampleBytesRead() - read;
        mmc.advance(Synth::SampleRate / 10);
        const double t1 = bench::wallSeconds();
        mmc.setKey(jump + (jump > 0 ? -1 : 1));
        mmc.advance(Synth::PeriodFrames);
        stepMs.push_back((bench::wallSeconds() - t1) * 1000);
        mmc.advance(Synth::SampleRate / 10);
    }
    mmc.setKey(0);

    // Tempo: 20 changes, one every 0.55 s, over the whole range.
    std::vector<int> changes, tempos;
    for (int i = 0; i < 20; ++i) {
        changes.push_back(300 + i * 550);
        tempos.push_back(50 + (i * 67) % 151);
    }
    Listen steady;
    for (int tempo : {50, 100, 200}) {
        const Listen l = listen(mmc, densePath, Seconds, {}, {}, tempo);
        steady.longestSilentMs = std::max(steady.longestSilentMs, l.longestSilentMs);
        steady.loudestRms = std::max(steady.loudestRms, l.loudestRms);
        steady.peak = std::max(steady.peak, l.peak);
    }
    const Listen changing = listen(mmc, densePath, Seconds, changes, tempos, 100);
    mmc.setTempo(100);

    bench::Table table("Key and tempo changed while a track plays, offline");
    table.limit("key step (a semitone) until the new key sounds", worstBlocks * blockMs, blockMs,
                "ms", blockMs, "%.1f");
    table.limit("key jump beyond the keys pinned, dense song: wall time until it plays in it",
                *std::max_element(jumpMs.begin(), jumpMs.end()), bench::median(stepMs), "ms", 50.0,
                "%.1f");
    table.info("  its median, and the samples the 6 jumps read",
               bench::format("%.1f ms", bench::median(jumpMs)),
               bench::format("%.1f MiB", double(jumpBytes) / 1048576.0));
    table.limit("longest silence, 20 tempo changes (steady: baseline)", changing.longestSilentMs,
                steady.longestSilentMs, "ms", 2.0, "%.2f");
    table.ratio("loudest 10 ms (RMS), 20 tempo changes against steady tempos", changing.loudestRms,
                steady.loudestRms, "", 1.10, "%.3f");
    table.info("peak sample", bench::format("%.3f", changing.peak),
               bench::format("%.3f", steady.peak));
    table.note(
        bench::format("Key: the worst of 20 steps, a note every 5 ms; blocks of %d "
                      "frames at %d Hz. Jumps: the worst of 6 (baseline: a block after a "
                      "step, median), on the manual clock: a real output adds up to a "
                      "block for the synth to be lent. Tempo: the dense song, %d s, tempo changed "
                      "every 0.55 s between 50 and 200 %%; steady runs at 50, 100, 200 %%.",
                      Synth::PeriodFrames, Synth::SampleRate, Seconds));
    table.print();
    return 0;
}
