// libFuzzer target: a track read from any bytes, played by the sequencer through a real
// FluidSynth synth for a few blocks from its start and from points inside it, as "|<" and
// ">>" do, the key and the tempo changed on the way. Without a SoundFont every message reaches the
// synth but none sounds; with QUAVORIN_FUZZ_SOUNDFONT set to a SoundFont's path, notes make voices
// too.
#include "sequencer.h"
#include "smf.h"
#include "songcheck.h"
#include "synth.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int Block = Synth::PeriodFrames;
constexpr int Blocks = 8;

Synth& makeSynth()
{
    static Synth s;
    if (const char* path = std::getenv("QUAVORIN_FUZZ_SOUNDFONT")) {
        QString error;
        if (!s.loadSoundFont(path, &error)) {
            std::fprintf(stderr, "fuzz_device: %s\n", qPrintable(error));
            std::abort();
        }
    }
    return s;
}

Synth& synth()
{
    static Synth& s = makeSynth(); // built once: making a synth costs far more than one input
    return s;
}

void render(Sequencer& sequencer, int blocks)
{
    static std::array<float, 2 * Block> buffer;
    for (int i = 0; i < blocks; ++i) {
        sequencer.process(buffer.data(), buffer.data() + 1, 2, Block);
        sequencer.collect();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<smf::Song> song = smf::parse({data, size});
    if (!song)
        return 0;
    std::string fault = songFault(*song, size);
    const std::shared_ptr<const Track> track = Track::prepare(std::move(*song), Synth::SampleRate);
    if (fault.empty())
        fault = trackFault(*track);
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_device: %s\n", fault.c_str());
        std::abort();
    }

    Sequencer sequencer;
    sequencer.attachSynth(synth().synth());
    sequencer.submit(track, true, 0);
    render(sequencer, Blocks / 2);
    // A singer's key and tempo, taken from the input, while notes sound.
    sequencer.setKey(int(size % 25) - 12);
    sequencer.setTempo(Sequencer::MinTempo + int(data[size - 1]) * 150 / 255);
    render(sequencer, Blocks / 2);
    // From the middle, then near the end: the chase sends what came before at once.
    sequencer.submit(track, true, track->endFrame / 2);
    render(sequencer, Blocks);
    sequencer.submit(track, true, std::max<int64_t>(0, track->endFrame - Block));
    render(sequencer, Blocks);
    sequencer.submit(nullptr, false, 0);
    render(sequencer, 2);
    if (sequencer.positionFrame() < 0)
        std::abort();
    return 0;
}
