// MIDI file reading speed: the reader against a baseline of copying the same bytes into fresh
// memory, measured in the same run, on generated files of 100 kB and about 10 MB.
#include "midiwriter.h"
#include "smf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

QByteArray song(uint16_t format, int tracks, int notesPerTrack)
{
    MidiWriter w(format, 480);
    for (int t = 0; t < tracks; ++t) {
        w.track();
        if (t == 0)
            w.tempo(0, 400000);
        const auto channel = uint8_t(t % 16);
        for (int i = 0; i < notesPerTrack; ++i) {
            const auto key = uint8_t(48 + i % 24);
            w.noteOn(i % 7 == 0 ? 240 : 0, channel, key, 100);
            w.raw(120, {key, 0}); // release by running status
            if (i % 50 == 0)
                w.control(0, channel, 7, 100);
            if (i % 1000 == 0)
                w.meta(0, 0x01, "a lyric line");
            if (i % 5000 == 0)
                w.sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
        }
        w.endOfTrack();
    }
    return w.bytes();
}

template <typename F> double bestSeconds(int runs, F&& f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void measure(const char* name, const QByteArray& file)
{
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.constData()),
                                         size_t(file.size()));
    const int runs = file.size() > 1000000 ? 15 : 300;
    size_t events = 0;
    const double parse = bestSeconds(runs, [&] { events = smf::parse(bytes)->events.size(); });
    volatile uint8_t sink = 0;
    const double copy = bestSeconds(runs, [&] {
        std::vector<uint8_t> fresh(bytes.begin(), bytes.end());
        if (!fresh.empty())
            sink = sink + fresh.back();
    });
    std::printf("%-24s %8.2f MB %9zu events  parse %8.3f ms  %6.0f MB/s  %.3f ms per 100 kB  "
                "%.1fx the copy\n",
                name, file.size() / 1e6, events, parse * 1e3, file.size() / 1e6 / parse,
                parse * 1e3 / (file.size() / 1e5), parse / copy);
}

} // namespace

int main()
{
    measure("format 0, 100 kB", song(0, 1, 14000));
    measure("format 1 x 16, 100 kB", song(1, 16, 880));
    measure("format 0, 10 MB", song(0, 1, 1400000));
    measure("format 1 x 16, 10 MB", song(1, 16, 88000));
    return 0;
}
