// Render cost of the playback device against FluidSynth playing the same file on its own,
// and the time from "Open" + "Play" to the first rendered sample that carries sound.
//
//   bench_playback [seconds of music, default 60]
//
// Both sides render offline, on this thread, with the same settings and SoundFont: the
// device through its manual clock, the baseline through fluid_player driving
// fluid_synth_write_float. CPU time is this thread's.

#include "midiwriter.h"
#include "mmc.h"
#include "synth.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// 16 channels at once, 120 beats a minute, division 480: on every eighth note each channel
// strikes a three-note chord held for the eighth, with a controller and a pitch bend on
// every sixteenth; channel 10 plays drums on every sixteenth.
QByteArray denseSong(int seconds)
{
    MidiWriter w(1, 480);
    w.track().tempo(0, 500000).endOfTrack(uint32_t(seconds) * 960);
    const int eighths = seconds * 4;
    for (uint8_t ch = 0; ch < 16; ++ch) {
        w.track();
        if (ch != 9)
            w.program(0, ch, uint8_t(ch * 8 + 1)).control(0, ch, 10, uint8_t(ch * 8));
        for (int e = 0; e < eighths; ++e) {
            if (ch == 9) {
                const uint8_t kick = uint8_t(36 + e % 4);
                w.noteOn(0, 9, kick, 100).noteOff(120, 9, kick);
                w.noteOn(0, 9, 42, 90).noteOff(120, 9, 42);
                continue;
            }
            const uint8_t root = uint8_t(36 + ch * 3 + (e * 5) % 12);
            w.noteOn(0, ch, root, 90).noteOn(0, ch, root + 4, 80).noteOn(0, ch, root + 7, 80);
            w.control(120, ch, 11, uint8_t(80 + e % 40));
            w.pitchBend(0, ch, uint16_t(8192 + (e % 8) * 200));
            w.noteOff(120, ch, root).noteOff(0, ch, root + 4).noteOff(0, ch, root + 7);
        }
        w.endOfTrack(0);
    }
    return w.bytes();
}

bool hasSound(const float* samples, size_t count, size_t* at)
{
    for (size_t i = 0; i < count; ++i)
        if (std::fabs(samples[i]) > 1e-4f) {
            *at = i / 2;
            return true;
        }
    return false;
}

} // namespace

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
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(denseSong(seconds)) < 0 || !file.flush()) {
        std::fprintf(stderr, "bench_playback: cannot write %s\n", path.constData());
        return 1;
    }
    const int rate = Synth::SampleRate;
    const int period = Synth::PeriodFrames;
    const int64_t frames = int64_t(seconds) * rate;
    std::vector<float> buffer(size_t(period) * 2);

    // Sum of squares of what is rendered, so that both sides are seen to play the same music.
    auto energy = [&buffer] {
        double e = 0;
        for (float x : buffer)
            e += double(x) * x;
        return e;
    };

    // The baseline: FluidSynth's own player and synth.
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
        const double t0 = threadCpuSeconds();
        for (int64_t done = 0; done < frames; done += period) {
            fluid_synth_write_float(synth.get(), period, buffer.data(), 0, 2, buffer.data(), 1, 2);
            baselineEnergy += energy();
        }
        const double cpu = threadCpuSeconds() - t0;
        fluid_player_stop(player.get());
        fluid_player_join(player.get());
        return cpu;
    };

    // The device.
    Mmc::Options options;
    options.output = Mmc::Output::Manual;
    const double loadStart = wallSeconds();
    Mmc mmc(options);
    if (!mmc.waitUntilReady(120000) || !mmc.hasSoundFont())
        return 1;
    const double loadSeconds = wallSeconds() - loadStart;

    // From Open + Play to the first block that carries sound, wall time.
    const double s0 = wallSeconds();
    mmc.setFileName(path);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    size_t firstFrame = 0;
    int64_t rendered = 0;
    for (;;) {
        mmc.advance(64);
        const std::vector<float>& s = mmc.renderedSamples();
        if (hasSound(s.data(), s.size(), &firstFrame)) {
            firstFrame += size_t(rendered);
            break;
        }
        rendered += 64;
        if (rendered > rate)
            return 1;
    }
    const double startSeconds = wallSeconds() - s0;
    const qint32 lengthMs = mmc.Length();

    double deviceEnergy = 0;
    auto runDevice = [&] {
        mmc.setCommand("Close");
        mmc.advance(period);
        mmc.setCommand("Open");
        mmc.setCommand("Play");
        deviceEnergy = 0;
        const double t0 = threadCpuSeconds();
        for (int64_t done = 0; done < frames; done += period) {
            mmc.advance(period);
            const std::vector<float>& s = mmc.renderedSamples();
            for (float x : s)
                deviceEnergy += double(x) * x;
        }
        return threadCpuSeconds() - t0;
    };

    // Interleaved, twice each; the faster run of each side counts.
    double baseline = 1e9, device = 1e9;
    for (int round = 0; round < 2; ++round) {
        baseline = std::min(baseline, runBaseline());
        device = std::min(device, runDevice());
    }
    if (baseline <= 0)
        return 1;

    std::printf("dense file: %d s, 16 channels, %d ms by the device\n", seconds, int(lengthMs));
    std::printf("render CPU: device %.3f s, FluidSynth player %.3f s, ratio %.3f\n", device,
                baseline, device / baseline);
    std::printf("rendered energy: device / player %.3f\n", deviceEnergy / baselineEnergy);
    std::printf("real-time factor: device %.1fx, FluidSynth player %.1fx\n", seconds / device,
                seconds / baseline);
    std::printf("SoundFont load and output ready: %.0f ms (off the window's thread)\n",
                loadSeconds * 1000);
    std::printf("Open + Play to first sound: %.2f ms of processing; first sound at frame %zu "
                "(%.2f ms) of rendered time\n",
                startSeconds * 1000, firstFrame, firstFrame * 1000.0 / rate);
    return 0;
}
