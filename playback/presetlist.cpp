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

// What the kept headers `wanted` of `head` (each with its bag index at `at`) name with the
// generator `oper`: a flag for each record of the list named, and in `renumber` the number of
// each kept one, in the order of the whole list, from 0.
std::vector<bool> PresetList::named(Chunk head, int at, const std::vector<bool>& wanted,
                                    uint16_t oper, Chunk of, std::vector<int>* renumber) const
{
    const Chunk bags = Chunk(head + 1), gens = Chunk(head + 3);
    std::vector<bool> used(size_t(count(of)), false);
    for (int i = 0; i < count(head); ++i) {
        if (!wanted[size_t(i)])
            continue;
        const int firstGen = le16(record(bags, le16(record(head, i) + at)));
        const int endGen = le16(record(bags, le16(record(head, i + 1) + at)));
        for (int g = firstGen; g < endGen; ++g)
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

// Copies into `out` the headers `wanted` of `head` (each with its bag index at `at`), their
// bags, generators and modulators, and the terminal records; in the generators, `oper`'s
// amount is renumbered by `renumber`.
void PresetList::copyZones(QByteArray* out, Chunk head, int at, const std::vector<bool>& wanted,
                           uint16_t oper, const std::vector<int>& renumber) const
{
    const Chunk bags = Chunk(head + 1), mods = Chunk(head + 2), gens = Chunk(head + 3);
    auto bagOf = [&](int i) { return int(le16(record(head, i) + at)); };
    for (int i = 0; i < count(head); ++i) {
        if (!wanted[size_t(i)])
            continue;
        QByteArray header(record(head, i), RecordSizes[head]);
        put16(header.data() + at, uint32_t(out[bags].size() / BagSize));
        out[head].append(header);
        for (int b = bagOf(i); b < bagOf(i + 1); ++b) {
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

QByteArray PresetList::subset(const std::function<bool(int bank, int program)>& keep) const
{
    std::vector<bool> presets(m_presets.size());
    for (size_t p = 0; p < m_presets.size(); ++p)
        presets[p] = keep(m_presets[p].bank, m_presets[p].program);
    std::vector<int> instrumentNumbers, sampleNumbers;
    const std::vector<bool> instruments =
        named(Phdr, 24, presets, InstrumentGen, Inst, &instrumentNumbers);
    const std::vector<bool> samples = named(Inst, 20, instruments, SampleGen, Shdr, &sampleNumbers);
    QByteArray out[Chunks];
    copyZones(out, Phdr, 24, presets, InstrumentGen, instrumentNumbers);
    copyZones(out, Inst, 20, instruments, SampleGen, sampleNumbers);
    for (int k = 0; k < count(Shdr); ++k)
        if (samples[size_t(k)])
            out[Shdr].append(record(Shdr, k), ShdrSize);
    out[Shdr].append(record(Shdr, count(Shdr)), ShdrSize);
    return listChunk(out, Chunks);
}
