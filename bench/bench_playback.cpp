// The sound engine: the playback device's render cost against FluidSynth playing the same
// file on its own.
//
//   bench_playback [seconds of music, default 60]
//
// A dense file (16 channels, chords on every eighth, controllers and bends on every
// sixteenth, drums) renders offline on this thread, with the same settings and the default
// General MIDI SoundFont on both sides: the device through its manual clock, the baseline
// through FluidSynth's own fluid_player driving fluid_synth_write_float. CPU time is this
// thread's. The two sides take turns a second of music at a time; of two rounds, the lower
// total of each side counts.

#include "benchsupport.h"
#include "mmc.h"
#include "soundfontfiles.h"
#include "synth.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const QByteArray soundFont = SoundFontFiles::findDefault();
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
    const auto energy = [](const float* x, size_t n) {
        double e = 0;
        for (size_t i = 0; i < n; ++i)
            e += double(x[i]) * x[i];
        return e;
    };

    Mmc::Options options;
    options.output = Mmc::Output::Manual;
    Mmc mmc(options);
    if (!mmc.waitUntilReady(120000) || !mmc.hasSoundFont())
        return 1;
    mmc.setFileName(path);

    // One round: both sides play the whole file, a second of music at a time in turn, so that
    // whatever else the machine does meets both alike. Each side's CPU time is summed.
    double baselineEnergy = 0, deviceEnergy = 0;
    auto round = [&](double& baselineCpu, double& deviceCpu) {
        FluidPtr<fluid_settings_t> settings(new_fluid_settings());
        Synth::configure(settings.get());
        FluidPtr<fluid_synth_t> synth(new_fluid_synth(settings.get()));
        if (fluid_synth_sfload(synth.get(), soundFont.constData(), 1) == FLUID_FAILED)
            return false;
        FluidPtr<fluid_player_t> player(new_fluid_player(synth.get()));
        fluid_player_add(player.get(), path.constData());
        fluid_player_play(player.get());
        mmc.setCommand("Close");
        mmc.advance(period);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        baselineEnergy = deviceEnergy = baselineCpu = deviceCpu = 0;
        const int64_t chunk = Synth::SampleRate / period * period;
        for (int64_t at = 0; at < frames; at += chunk) {
            const int64_t end = std::min(frames, at + chunk);
            double t0 = bench::threadCpuSeconds();
            for (int64_t done = at; done < end; done += period) {
                fluid_synth_write_float(synth.get(), period, buffer.data(), 0, 2, buffer.data(), 1,
                                        2);
                baselineEnergy += energy(buffer.data(), buffer.size());
            }
            baselineCpu += bench::threadCpuSeconds() - t0;
            t0 = bench::threadCpuSeconds();
            for (int64_t done = at; done < end; done += period) {
                mmc.advance(period);
                const std::vector<float>& v = mmc.renderedSamples();
                deviceEnergy += energy(v.data(), v.size());
            }
            deviceCpu += bench::threadCpuSeconds() - t0;
        }
        fluid_player_stop(player.get());
        fluid_player_join(player.get());
        return true;
    };

    double baseline = 1e9, device = 1e9;
    for (int r = 0; r < 2; ++r) {
        double b = 0, d = 0;
        if (!round(b, d))
            return 1;
        baseline = std::min(baseline, b);
        device = std::min(device, d);
    }
    if (mmc.Length() != seconds * 1000)
        return 1;

    bench::Table table("Sound engine: the device against FluidSynth's own player, offline");
    table.ratio("CPU time per second of audio", device * 1e3 / seconds, baseline * 1e3 / seconds,
                "ms", 1.02);
    table.info("real-time factor", bench::format("%.1fx", seconds / device),
               bench::format("%.1fx", seconds / baseline),
               bench::format("%.2f", baseline / device));
    table.info("rendered energy (the same music)", bench::format("%.4g", deviceEnergy),
               bench::format("%.4g", baselineEnergy),
               bench::format("%.3f", deviceEnergy / baselineEnergy));
    table.note(bench::format("A dense %d s file, 16 channels; %s; %d Hz, blocks of %d frames. "
                             "Both in turn, a second at a time; the better of 2 rounds each.",
                             seconds, soundFont.constData(), Synth::SampleRate, period));
    table.print();
    return 0;
}
