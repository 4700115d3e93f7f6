// libFuzzer target: any bytes as the SoundFont a user picks, loaded as the program loads one
// (the layout reader, then FluidSynth's loader reading through the program's file calls, the
// presets that a reset selects pinned), then the presets of a few notes pinned and the notes
// played for a few blocks. A SoundFont that loads must say nothing went wrong; one that does
// not must say why.
#include "fuzzcheck.h"
#include "presetset.h"
#include "synth.h"

#include <QByteArray>
#include <QFile>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace {

void check(bool ok, const char* fault)
{
    fuzzCheck(ok, "fuzz_soundfontload", fault);
}

const QByteArray& folder()
{
    static const QByteArray dir = fuzzFolder("fuzz_soundfontload");
    return dir;
}

} // namespace

// FluidSynth 2.3 loses 48 bytes on its way out of some damaged preset lists that it reads
// itself (those that the program's own reader refuses); that is no fault of the program's. It
// is built without frame pointers, so the stack ends in it: for this target alone, what it
// allocates is not counted.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfluidsynth.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A synth that lives as long as the process, as the device's does beside the synths of the
    // loudness analyses: FluidSynth starts its DLS reader (libinstpatch) with its first synth
    // and ends it with its last, and each new start keeps some memory for good.
    static const Synth device;
    // A new name for each input: the program's registry of SoundFont files knows a file by
    // its name and would take a file written over in place for a damaged one.
    static int count = 0;
    const QByteArray path = folder() + "/font-" + QByteArray::number(count++) + ".sf2";
    {
        QFile file(QFile::decodeName(path));
        check(file.open(QIODevice::WriteOnly) && file.write(reinterpret_cast<const char*>(data),
                                                            qsizetype(size)) == qsizetype(size),
              "cannot write the SoundFont");
    }
    {
        Synth synth;
        check(synth.isValid(), "no synthesizer");
        QString error;
        const bool loaded = synth.loadSoundFont(path, &error);
        check(loaded == error.isEmpty(),
              loaded ? "loaded with an error" : "refused without a reason");
        if (loaded) {
            // A melody and a drum part, from the input's last bytes.
            const int program = data[size - 1] & 0x7F;
            const int key = data[size - 2] & 0x7F;
            PresetNotes wanted;
            wanted.select(0, program);
            wanted.notes[PresetNotes::key(0, program)].add(key, 100);
            synth.pinPresets(wanted, {});
            fluid_synth_t* s = synth.synth();
            fluid_synth_program_change(s, 0, program);
            fluid_synth_noteon(s, 0, key, 100);
            fluid_synth_noteon(s, 9, 36, 100);
            static std::array<float, 2 * Synth::PeriodFrames> buffer;
            for (int i = 0; i < 4; ++i)
                fluid_synth_write_float(s, Synth::PeriodFrames, buffer.data(), 0, 2, buffer.data(),
                                        1, 2);
            fluid_synth_all_sounds_off(s, -1);
        }
    }
    ::unlink(path.constData());
    return 0;
}
