#include "presetlist.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int PhdrSize = 38; // name[20], preset, bank, bag index, library, genre, morphology
constexpr int BagSize = 4;   // generator index, modulator index
constexpr int ModSize = 10;
constexpr int GenSize = 4;
constexpr int InstSize = 22; // name[20], bag index
constexpr int ShdrSize = 46; // name[20], start, end, loop start, loop end, rate, pitch, ...

uint16_t le16(const char* p)
{
    return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8);
}

uint32_t le32(const char* p)
{
    return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
           uint32_t(uint8_t(p[3])) << 24;
}

void put16(char* p, uint32_t v)
{
    p[0] = char(v & 0xFF);
    p[1] = char((v >> 8) & 0xFF);
}

void put32(char* p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

void appendChunkHeader(QByteArray& out, const char* id, uint32_t size)
{
    char head[8];
    std::memcpy(head, id, 4);
    put32(head + 4, size);
    out.append(head, 8);
}

constexpr const char* ChunkIds[] = {"phdr", "pbag", "pmod", "pgen", "inst",
                                    "ibag", "imod", "igen", "shdr"};
constexpr int RecordSizes[] = {PhdrSize, BagSize, ModSize, GenSize, InstSize,
                               BagSize,  ModSize, GenSize, ShdrSize};
constexpr uint16_t InstrumentGen = 41;
constexpr uint16_t KeyRangeGen = 43;
constexpr uint16_t VelRangeGen = 44;
constexpr uint16_t SampleGen = 53;

} // namespace

const char* PresetList::record(Chunk chunk, int index) const
{
    return m_body.constData() + m_chunks[chunk].offset + index * RecordSizes[chunk];
}

int PresetList::count(Chunk chunk) const
{
    return std::max(0, m_chunks[chunk].size / RecordSizes[chunk] - 1);
}

std::optional<PresetList> PresetList::read(QByteArray body)
{
    PresetList list;
    int64_t pos = 0;
    for (int i = 0; i < Chunks; ++i) {
        if (pos + 8 > body.size() || std::memcmp(body.constData() + pos, ChunkIds[i], 4) != 0)
            return std::nullopt;
        const int64_t size = le32(body.constData() + pos + 4);
        // Every list but the modulators' has at least its terminal record.
        if (size % RecordSizes[i] != 0 || pos + 8 + size > body.size() ||
            (size == 0 && i != Pmod && i != Imod))
            return std::nullopt;
        list.m_chunks[i] = {int(pos + 8), int(size)};
        pos += 8 + size;
    }
    if (pos != body.size())
        return std::nullopt;
    list.m_body = std::move(body);

    // Headers, each with the index of its first bag (the terminal one: the bags' end); bags,
    // each with the indices of its first generator and modulator.
    auto indicesHold = [&](Chunk head, int at, Chunk bags) {
        const int heads = list.count(head), bagCount = list.count(bags);
        auto bagOf = [&](int i) { return le16(list.record(head, i) + at); };
        if (bagOf(0) != 0 || bagOf(heads) != bagCount)
            return false;
        for (int i = 0; i < heads; ++i)
            if (bagOf(i + 1) < bagOf(i))
                return false;
        const Chunk gens = Chunk(bags + 2), mods = Chunk(bags + 1);
        auto genOf = [&](int b) { return le16(list.record(bags, b)); };
        auto modOf = [&](int b) { return le16(list.record(bags, b) + 2); };
        if (genOf(0) != 0 || modOf(0) != 0 || genOf(bagCount) != list.count(gens) ||
            modOf(bagCount) != list.count(mods))
            return false;
        for (int b = 0; b < bagCount; ++b)
            if (genOf(b + 1) < genOf(b) || modOf(b + 1) < modOf(b))
                return false;
        return true;
    };
    if (list.count(Phdr) < 1 || !indicesHold(Phdr, 24, Pbag) || !indicesHold(Inst, 20, Ibag))
        return std::nullopt;
    // Every instrument and sample a zone names exists.
    auto namesHold = [&](Chunk gens, uint16_t oper, Chunk named) {
        for (int g = 0; g < list.count(gens); ++g)
            if (le16(list.record(gens, g)) == oper &&
                le16(list.record(gens, g) + 2) >= list.count(named))
                return false;
        return true;
    };
    if (!namesHold(Pgen, InstrumentGen, Inst) || !namesHold(Igen, SampleGen, Shdr))
        return std::nullopt;

    for (int p = 0; p < list.count(Phdr); ++p) {
        const char* h = list.record(Phdr, p);
        list.m_presets.push_back({le16(h + 22), le16(h + 20)});
    }
    return list;
}

int PresetList::bagOf(Chunk head, int index) const
{
    return le16(record(head, index) + (head == Phdr ? 24 : 20));
}

// The zone of bag `bag` as FluidSynth's loader reads it: a key range counts only as the first
// generator, a velocity range only with nothing but a key range before it, and the instrument
// (or sample) `terminal` ends the zone.
PresetList::Zone PresetList::zone(Chunk bags, int bag, uint16_t terminal) const
{
    const Chunk gens = Chunk(bags + 2);
    Zone z;
    int level = 0;
    for (int g = le16(record(bags, bag)); g < le16(record(bags, bag + 1)); ++g) {
        const char* gen = record(gens, g);
        const uint16_t oper = le16(gen);
        if (oper == KeyRangeGen) {
            if (level == 0) {
                level = 1;
                z.keyLo = uint8_t(gen[2]);
                z.keyHi = uint8_t(gen[3]);
            }
        } else if (oper == VelRangeGen) {
            if (level <= 1) {
                level = 2;
                z.velLo = uint8_t(gen[2]);
                z.velHi = uint8_t(gen[3]);
            }
        } else if (oper == terminal) {
            z.target = le16(gen + 2);
            break;
        } else {
            level = 2;
        }
    }
    return z;
}

PresetList::Zones PresetList::zonesOf(int bank, int program, const NoteSet& notes) const
{
    Zones zones;
    for (int p = 0; p < count(Phdr); ++p) {
        if (m_presets[size_t(p)].bank != bank || m_presets[size_t(p)].program != program)
            continue;
        for (int b = bagOf(Phdr, p); b < bagOf(Phdr, p + 1); ++b) {
            const Zone pz = zone(Pbag, b, InstrumentGen);
            if (pz.target < 0 || !notes.reaches(pz.keyLo, pz.keyHi, pz.velLo, pz.velHi))
                continue;
            // FluidSynth plays an instrument zone for the notes within both zones' ranges.
            for (int i = bagOf(Inst, pz.target); i < bagOf(Inst, pz.target + 1); ++i) {
                const Zone iz = zone(Ibag, i, SampleGen);
                if (iz.target >= 0 &&
                    notes.reaches(std::max(pz.keyLo, iz.keyLo), std::min(pz.keyHi, iz.keyHi),
                                  std::max(pz.velLo, iz.velLo), std::min(pz.velHi, iz.velHi)))
                    zones.push_back(uint32_t(b) << 16 | uint32_t(i));
            }
        }
    }
    std::sort(zones.begin(), zones.end());
    zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
    return zones;
}

// What the bags `keptBags` name with the generator `oper`: a flag for each record of the list
// `of`, and in `renumber` the number of each kept one, in the order of the whole list, from 0.
std::vector<bool> PresetList::named(Chunk bags, const std::vector<bool>& keptBags, uint16_t oper,
                                    Chunk of, std::vector<int>* renumber) const
{
    const Chunk gens = Chunk(bags + 2);
    std::vector<bool> used(size_t(count(of)), false);
    for (int b = 0; b < count(bags); ++b) {
        if (!keptBags[size_t(b)])
            continue;
        for (int g = le16(record(bags, b)); g < le16(record(bags, b + 1)); ++g)
            if (le16(record(gens, g)) == oper)
                used[le16(record(gens, g) + 2)] = true;
    }
    renumber->assign(used.size(), 0);
    int next = 0;
    for (size_t k = 0; k < used.size(); ++k)
        if (used[k])
            (*renumber)[k] = next++;
    return used;
}

// Copies into `out` the headers `wanted` of `head`, their bags `keptBags` with their
// generators and modulators, and the terminal records; in the generators, `oper`'s amount is
// renumbered by `renumber`.
void PresetList::copyZones(QByteArray* out, Chunk head, const std::vector<bool>& wanted,
                           const std::vector<bool>& keptBags, uint16_t oper,
                           const std::vector<int>& renumber) const
{
    const Chunk bags = Chunk(head + 1), mods = Chunk(head + 2), gens = Chunk(head + 3);
    const int at = head == Phdr ? 24 : 20;
    for (int i = 0; i < count(head); ++i) {
        if (!wanted[size_t(i)])
            continue;
        QByteArray header(record(head, i), RecordSizes[head]);
        put16(header.data() + at, uint32_t(out[bags].size() / BagSize));
        out[head].append(header);
        for (int b = bagOf(head, i); b < bagOf(head, i + 1); ++b) {
            if (!keptBags[size_t(b)])
                continue;
            char bag[BagSize];
            put16(bag, uint32_t(out[gens].size() / GenSize));
            put16(bag + 2, uint32_t(out[mods].size() / ModSize));
            out[bags].append(bag, BagSize);
            for (int g = le16(record(bags, b)); g < le16(record(bags, b + 1)); ++g) {
                char gen[GenSize];
                std::memcpy(gen, record(gens, g), GenSize);
                if (le16(gen) == oper)
                    put16(gen + 2, uint32_t(renumber[le16(gen + 2)]));
                out[gens].append(gen, GenSize);
            }
            const int mod = le16(record(bags, b) + 2), modEnd = le16(record(bags, b + 1) + 2);
            out[mods].append(record(mods, mod), (modEnd - mod) * ModSize);
        }
    }
    // The terminal records: the original ones, with the indices of the shorter lists.
    QByteArray header(record(head, count(head)), RecordSizes[head]);
    put16(header.data() + at, uint32_t(out[bags].size() / BagSize));
    out[head].append(header);
    char bag[BagSize];
    put16(bag, uint32_t(out[gens].size() / GenSize));
    put16(bag + 2, uint32_t(out[mods].size() / ModSize));
    out[bags].append(bag, BagSize);
    out[gens].append(record(gens, count(gens)), GenSize);
    if (m_chunks[mods].size >= ModSize)
        out[mods].append(record(mods, count(mods)), ModSize);
    else
        out[mods].append(ModSize, '\0');
}

namespace {

// The 'pdta' list chunk of the sub-chunks `chunks`, in their order.
QByteArray listChunk(const QByteArray* chunks, int n)
{
    uint32_t size = 4;
    for (int i = 0; i < n; ++i)
        size += 8 + uint32_t(chunks[i].size());
    QByteArray list;
    list.reserve(int(size) + 8);
    appendChunkHeader(list, "LIST", size);
    list.append("pdta", 4);
    for (int i = 0; i < n; ++i) {
        appendChunkHeader(list, ChunkIds[i], uint32_t(chunks[i].size()));
        list.append(chunks[i]);
    }
    return list;
}

} // namespace

QByteArray PresetList::subset(const std::function<bool(int bank, int program)>& keep,
                              const std::function<const Zones*(int bank, int program)>& zones) const
{
    std::vector<bool> presets(m_presets.size());
    std::vector<bool> presetBags(size_t(count(Pbag)), false);
    std::vector<bool> instrumentBags(size_t(count(Ibag)), false);
    // Instruments played whole, and the bags of a zone's first zone, which FluidSynth takes
    // as its global zone when it names nothing: kept as they are.
    std::vector<bool> whole(size_t(count(Inst)), false);
    for (size_t p = 0; p < m_presets.size(); ++p) {
        presets[p] = keep(m_presets[p].bank, m_presets[p].program);
        if (!presets[p])
            continue;
        const Zones* kept = zones ? zones(m_presets[p].bank, m_presets[p].program) : nullptr;
        const int first = bagOf(Phdr, int(p)), end = bagOf(Phdr, int(p) + 1);
        for (int b = first; b < end; ++b) {
            const Zone pz = zone(Pbag, b, InstrumentGen);
            if (!kept || (pz.target < 0 && b == first)) {
                presetBags[size_t(b)] = true;
                if (pz.target >= 0)
                    whole[size_t(pz.target)] = true;
                continue;
            }
            // A global zone elsewhere is dropped by FluidSynth; kept, it could become the first.
            const auto from = std::lower_bound(kept->begin(), kept->end(), uint32_t(b) << 16);
            for (auto z = from; z != kept->end() && int(*z >> 16) == b; ++z) {
                presetBags[size_t(b)] = true;
                if ((*z & 0xFFFF) < instrumentBags.size())
                    instrumentBags[*z & 0xFFFF] = true;
            }
        }
    }
    std::vector<int> instrumentNumbers, sampleNumbers;
    const std::vector<bool> instruments =
        named(Pbag, presetBags, InstrumentGen, Inst, &instrumentNumbers);
    for (int i = 0; i < count(Inst); ++i) {
        if (!instruments[size_t(i)])
            continue;
        const int first = bagOf(Inst, i), end = bagOf(Inst, i + 1);
        for (int b = first; b < end; ++b)
            if (whole[size_t(i)] || (b == first && zone(Ibag, b, SampleGen).target < 0))
                instrumentBags[size_t(b)] = true;
    }
    const std::vector<bool> samples = named(Ibag, instrumentBags, SampleGen, Shdr, &sampleNumbers);
    QByteArray out[Chunks];
    copyZones(out, Phdr, presets, presetBags, InstrumentGen, instrumentNumbers);
    copyZones(out, Inst, instruments, instrumentBags, SampleGen, sampleNumbers);
    for (int k = 0; k < count(Shdr); ++k)
        if (samples[size_t(k)])
            out[Shdr].append(record(Shdr, k), ShdrSize);
    out[Shdr].append(record(Shdr, count(Shdr)), ShdrSize);
    return listChunk(out, Chunks);
}
