// The sound engine: the playback device's render cost against FluidSynth playing the same
// file on its own.
//
//   bench_playback [seconds of music, default 60]
//
// A dense file (16 channels, chords on every eighth, controllers and bends on every
// sixteenth, drums) renders offline on this thread, with the same settings and the default
// General MIDI SoundFont on both sides: the device through its manual clock, the baseline
// through FluidSynth's own fluid_player driving fluid_synth_write_float. CPU time is this
// thread's; the two sides are interleaved, twice each, and the faster run of each counts.

#include "benchsupport.h"
#include "mmc.h"
#include "synth.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const QByteArray soundFont = Synth::findDefaultSoundFont();
    if (soundFont.isEmpty()) {
        std::fprintf(stderr, "bench_playback: no General MIDI SoundFont installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("dense.mid"));
    if (!bench::writeFile(path, bench::denseSong(seconds))) {
        std::fprintf(stderr, "bench_playback: cannot write %s\n", path.constData());
        return 1;
    }
    const int period = Synth::PeriodFrames;
    const int64_t frames = int64_t(seconds) * Synth::SampleRate;
    std::vector<float> buffer(size_t(period) * 2);

    // Sum of squares of what is rendered, so that both sides are seen to play the same music.
    double baselineEnergy = 0;
    auto runBaseline = [&] {
        FluidPtr<fluid_settings_t> settings(new_fluid_settings());
        Synth::configure(settings.get());
        FluidPtr<fluid_synth_t> synth(new_fluid_synth(settings.get()));
        if (fluid_synth_sfload(synth.get(), soundFont.constData(), 1) == FLUID_FAILED)
            return -1.0;
        FluidPtr<fluid_player_t> player(new_fluid_player(synth.get()));
        fluid_player_add(player.get(), path.constData());
        fluid_player_play(player.get());
        baselineEnergy = 0;
        const double t0 = bench::threadCpuSeconds();
        for (int64_t done = 0; done < frames; done += period) {
            fluid_synth_write_float(synth.get(), period, buffer.data(), 0, 2, buffer.data(), 1, 2);
            for (float x : buffer)
                baselineEnergy += double(x) * x;
        }
        const double cpu = bench::threadCpuSeconds() - t0;
        fluid_player_stop(player.get());
        fluid_player_join(player.get());
        return cpu;
    };

    Mmc::Options options;
    options.output = Mmc::Output::Manual;
    Mmc mmc(options);
    if (!mmc.waitUntilReady(120000) || !mmc.hasSoundFont())
        return 1;
    mmc.setFileName(path);
    double deviceEnergy = 0;
    auto runDevice = [&] {
        mmc.setCommand("Close");
        mmc.advance(period);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        deviceEnergy = 0;
        const double t0 = bench::threadCpuSeconds();
        for (int64_t done = 0; done < frames; done += period) {
            mmc.advance(period);
            for (float x : mmc.renderedSamples())
                deviceEnergy += double(x) * x;
        }
        return bench::threadCpuSeconds() - t0;
    };

    double baseline = 1e9, device = 1e9;
    for (int round = 0; round < 2; ++round) {
        baseline = std::min(baseline, runBaseline());
        device = std::min(device, runDevice());
    }
    if (baseline <= 0 || mmc.Length() != seconds * 1000)
        return 1;

    bench::Table table("Sound engine: the device against FluidSynth's own player, offline");
    table.ratio("CPU time per second of audio", device * 1e3 / seconds, baseline * 1e3 / seconds,
                "ms", 1.05);
    table.info("real-time factor", bench::format("%.1fx", seconds / device),
               bench::format("%.1fx", seconds / baseline),
               bench::format("%.2f", baseline / device));
    table.info("rendered energy (the same music)", bench::format("%.4g", deviceEnergy),
               bench::format("%.4g", baselineEnergy),
               bench::format("%.3f", deviceEnergy / baselineEnergy));
    table.note(bench::format("A dense %d s file, 16 channels; %s; %d Hz, blocks of %d frames. "
                             "Best of 2 interleaved runs each.",
                             seconds, soundFont.constData(), Synth::SampleRate, period));
    table.print();
    return 0;
}
