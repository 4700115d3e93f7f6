#pragma once

#include "presetset.h"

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

    // The zones that can sound when a preset is struck with `notes`: pairs of a preset zone and
    // an instrument zone within it, as (preset bag << 16 | instrument bag) in this list's
    // numbering, in order. FluidSynth makes a voice of every such pair whose key and velocity
    // ranges both hold the note; global zones are not listed, they always stay.
    using Zones = std::vector<uint32_t>;
    Zones zonesOf(int bank, int program, const NoteSet& notes) const;

    // A whole 'pdta' list chunk (its LIST header included) holding the presets for which
    // `keep(bank, program)` is true, in their order, with the instruments and samples they use.
    // When `zones` gives a preset's zones (else null: all), only those are kept of it, with
    // its global zone; an instrument that several presets use keeps the zones of each.
    QByteArray subset(const std::function<bool(int bank, int program)>& keep,
                      const std::function<const Zones*(int bank, int program)>& zones = {}) const;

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
    // A zone as FluidSynth reads it: its ranges, and the instrument or sample it names (-1:
    // none, a global zone).
    struct Zone
    {
        int target = -1;
        int keyLo = 0, keyHi = 127, velLo = 0, velHi = 127;
    };
    const char* record(Chunk chunk, int index) const;
    int count(Chunk chunk) const; // records, the terminal one left out
    int bagOf(Chunk head, int index) const;
    Zone zone(Chunk bags, int bag, uint16_t terminal) const;
    std::vector<bool> named(Chunk bags, const std::vector<bool>& keptBags, uint16_t oper, Chunk of,
                            std::vector<int>* renumber) const;
    void copyZones(QByteArray* out, Chunk head, const std::vector<bool>& wanted,
                   const std::vector<bool>& keptBags, uint16_t oper,
                   const std::vector<int>& renumber) const;

    QByteArray m_body;
    std::vector<Preset> m_presets;
    Span m_chunks[Chunks];
};
