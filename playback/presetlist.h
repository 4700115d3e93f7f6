#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The preset list of a SoundFont 2 file (its 'pdta' chunk), able to write the same list with
// only some of the presets. FluidSynth builds its description of every preset a SoundFont
// lists when it loads it (about 8 MB for a 142 MB General MIDI SoundFont); loaded from a copy
// that lists only the presets in use, with their instruments and samples, it describes only
// those. Everything kept is copied record for record, in its order, with only the indices
// that point into the shorter lists renumbered, so FluidSynth reads it exactly as it reads it
// in the whole list.
class PresetList
{
public:
    struct Preset
    {
        uint16_t bank = 0;
        uint16_t program = 0;
    };

    // `body` is the chunk's contents after its "pdta" identifier. None unless the list is
    // laid out as FluidSynth reads it without repairs: the nine sub-chunks in their order, whole
    // records, at least one preset, a terminal record in each list but the modulators', indices
    // that start at 0, never go back and end exactly at the terminal record, and every
    // instrument and sample that a zone names present.
    static std::optional<PresetList> read(QByteArray body);

    const std::vector<Preset>& presets() const { return m_presets; }

    // A whole 'pdta' list chunk (its LIST header included) holding the presets for which
    // `keep(bank, program)` is true, in their order, with the instruments and samples they use.
    QByteArray subset(const std::function<bool(int bank, int program)>& keep) const;

private:
    enum Chunk
    {
        Phdr,
        Pbag,
        Pmod,
        Pgen,
        Inst,
        Ibag,
        Imod,
        Igen,
        Shdr,
        Chunks
    };
    struct Span
    {
        int offset = 0; // within m_body, after the sub-chunk header
        int size = 0;
    };
    const char* record(Chunk chunk, int index) const;
    int count(Chunk chunk) const; // records, the terminal one left out
    std::vector<bool> named(Chunk head, int at, const std::vector<bool>& wanted, uint16_t oper,
                            Chunk of, std::vector<int>* renumber) const;
    void copyZones(QByteArray* out, Chunk head, int at, const std::vector<bool>& wanted,
                   uint16_t oper, const std::vector<int>& renumber) const;

    QByteArray m_body;
    std::vector<Preset> m_presets;
    Span m_chunks[Chunks];
};
