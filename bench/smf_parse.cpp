// MIDI file reading speed: the reader's parse rate on generated files of 100 kB and about
// 10 MB, against FluidSynth's own reader taking the same bytes (its player reads a file in
// its first render), and, for scale, against copying the same bytes into fresh memory.
#include "benchsupport.h"
#include "fluidlog.h"
#include "midiwriter.h"
#include "smf.h"
#include "synth.h"

#include <cstdio>
#include <cstring>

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

// FluidSynth's player reading the file from memory: it does so in the first render after
// "play"; one render of 64 frames on a synth without a SoundFont costs next to nothing.
double fluidReadSeconds(fluid_synth_t* synth, const QByteArray& file)
{
    float buffer[128];
    const double t0 = bench::wallSeconds();
    FluidPtr<fluid_player_t> player(new_fluid_player(synth));
    fluid_player_add_mem(player.get(), file.constData(), size_t(file.size()));
    fluid_player_play(player.get());
    fluid_synth_write_float(synth, 64, buffer, 0, 2, buffer, 1, 2);
    const double seconds = bench::wallSeconds() - t0;
    fluid_player_stop(player.get());
    fluid_player_join(player.get());
    fluid_synth_system_reset(synth);
    return seconds;
}

} // namespace

int main()
{
    FluidLog::install(); // FluidSynth's notes about notes without a SoundFont: dropped
    FluidPtr<fluid_settings_t> settings(new_fluid_settings());
    Synth::configure(settings.get());
    FluidPtr<fluid_synth_t> synth(new_fluid_synth(settings.get()));

    bench::Table table("MIDI file reader: parse rate against FluidSynth's reader");
    struct Case
    {
        const char* name;
        QByteArray file;
    };
    const Case cases[] = {{"format 0, 100 kB", song(0, 1, 14000)},
                          {"format 1 x 16, 100 kB", song(1, 16, 880)},
                          {"format 0, 10 MB", song(0, 1, 1400000)},
                          {"format 1 x 16, 10 MB", song(1, 16, 88000)}};
    for (const Case& c : cases) {
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.file.constData()),
                                             size_t(c.file.size()));
        const int runs = c.file.size() > 1000000 ? 7 : 100;
        size_t events = 0;
        const double parse =
            bench::bestSeconds(runs, [&] { events = smf::parse(bytes)->events.size(); });
        const double fluid =
            bench::bestSeconds(runs, [&] { fluidReadSeconds(synth.get(), c.file); });
        volatile uint8_t sink = 0;
        const double copy = bench::bestSeconds(runs, [&] {
            std::vector<uint8_t> fresh(bytes.begin(), bytes.end());
            if (!fresh.empty())
                sink = sink + fresh.back();
        });
        const double mb = c.file.size() / 1e6;
        table.info(bench::format("%s (%.2f MB, %zu events)", c.name, mb, events),
                   bench::format("%.0f MB/s", mb / parse), bench::format("%.0f MB/s", mb / fluid),
                   bench::format("%.2f", fluid / parse));
        table.note(bench::format("%s: parse %.3f ms, FluidSynth %.3f ms, a copy of the bytes %.3f "
                                 "ms (%.0fx faster than the parse)",
                                 c.name, parse * 1e3, fluid * 1e3, copy * 1e3, parse / copy));
    }
    table.note("Ratio: how many times faster than FluidSynth's reader. No goal: for reference.");
    table.print();
    return 0;
}
