// The SoundFont preset-list reader, given any bytes as the body of a 'pdta' chunk. A list it
// takes must make shorter lists that it takes again, each with exactly the presets kept.
#include "presetlist.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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
        const QByteArray chunk = list->subset(keep);
        if (chunk.size() < 12 || !chunk.startsWith("LIST") || chunk.mid(8, 4) != "pdta")
            std::abort();
        const std::optional<PresetList> shorter = PresetList::read(chunk.mid(12));
        if (bool(shorter) != (kept > 0) ||
            (shorter && qsizetype(shorter->presets().size()) != qsizetype(kept)))
            std::abort();
    }
    return 0;
}
