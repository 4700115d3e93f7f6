// The SoundFont preset-list reader, given any bytes as the body of a 'pdta' chunk. A list it
// takes must make shorter lists that it takes again, each with exactly the presets kept, whole
// or with only some of their zones.
#include "presetlist.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::optional<PresetList> list = PresetList::read(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!list)
        return 0;
    for (const uint32_t mask : {0xFFFFFFFFu, 0x55555555u, 0x00000001u}) {
        auto keep = [mask](int bank, int program) { return (mask >> ((bank + program) % 32)) & 1; };
        const auto kept =
            std::count_if(list->presets().begin(), list->presets().end(),
                          [&](const PresetList::Preset& p) { return keep(p.bank, p.program); });
        // Whole, and with only the zones that a few notes strike.
        NoteSet notes;
        notes.add(60, 100);
        notes.add(int(mask & 0x7F), 1);
        std::map<int, PresetList::Zones> zones;
        for (const PresetList::Preset& p : list->presets())
            zones[p.bank * 128 + p.program] = list->zonesOf(p.bank, p.program, notes);
        for (const bool narrowed : {false, true}) {
            const QByteArray chunk =
                narrowed ? list->subset(keep,
                                        [&](int bank, int program) -> const PresetList::Zones* {
                                            return &zones[bank * 128 + program];
                                        })
                         : list->subset(keep);
            if (chunk.size() < 12 || !chunk.startsWith("LIST") || chunk.mid(8, 4) != "pdta")
                std::abort();
            const std::optional<PresetList> shorter = PresetList::read(chunk.mid(12));
            if (bool(shorter) != (kept > 0) ||
                (shorter && qsizetype(shorter->presets().size()) != qsizetype(kept)))
                std::abort();
        }
    }
    return 0;
}
