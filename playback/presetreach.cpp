#include "presetreach.h"

#include "gsrhythm.h"
#include "smf.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

namespace {

// F0 43 <dev> 4C 00 00 7E|7F 00: XG system on, after which bank select MSB 120-127 makes a
// channel a drum channel and the LSB picks the bank.
bool xgReset(const uint8_t* d, size_t size)
{
    return size >= 7 && d[0] == 0x43 && sysexReaches(d[1]) && d[2] == 0x4C && d[3] == 0 &&
           d[4] == 0 && (d[5] == 0x7E || d[5] == 0x7F);
}

} // namespace

void PresetReach::setPresent(const PresetSet& present)
{
    m_present = present;
    // A reset selects 0:0 on melodic channels and 128:0 on drum channels, with no substitute.
    m_base = {};
    if (m_present.contains(0, 0))
        m_base.add(0, 0);
    if (m_present.contains(128, 0))
        m_base.add(128, 0);
}

// fluid_synth_program_change: the bank, or 128 on a drum channel; when that is missing, 128:0
// on a drum channel, else 0:program, then 0:0. -1: none.
int PresetReach::pick(int bank, int program, bool drum) const
{
    auto key = [](int b, int p) { return b * PresetSet::Programs + p; };
    if (drum) {
        if (m_present.contains(128, program))
            return key(128, program);
        return m_present.contains(128, 0) ? key(128, 0) : -1;
    }
    if (m_present.contains(bank, program))
        return key(bank, program);
    if (m_present.contains(0, program))
        return key(0, program);
    return m_present.contains(0, 0) ? key(0, 0) : -1;
}

PresetReach::Walk PresetReach::walk(const smf::Song& song)
{
    Walk walk;
    Channel* channels = walk.channels.data();
    for (int ch = 0; ch < Channels; ++ch) {
        channels[ch].banks.set(0);
        channels[ch].programs.set(0); // a reset, a rhythm-part switch
        channels[ch].melodic = ch != 9;
        channels[ch].drum = ch == 9;
    }
    channels[9].banks.set(128); // channel 9 keeps the drum bank if it turns melodic
    std::array<std::bitset<128>, Channels>& msb = walk.msb;
    std::array<std::bitset<128>, Channels>& lsb = walk.lsb;
    // The programs each channel may hold now: the last one it was given, and after any system
    // exclusive message also 0 (a reset, a rhythm-part switch).
    std::array<std::bitset<128>, Channels> now;
    std::array<std::vector<NoteSet*>, Channels> into; // the notes of those programs
    auto aim = [&](int ch) {
        into[size_t(ch)].clear();
        for (size_t p = now[ch]._Find_first(); p < 128; p = now[ch]._Find_next(p))
            into[size_t(ch)].push_back(&channels[ch].notes[int(p)]);
    };
    for (int ch = 0; ch < Channels; ++ch) {
        now[size_t(ch)].set(0);
        aim(ch);
    }
    for (const smf::Event& e : song.events) {
        const int ch = e.status & 0x0F;
        switch (e.status & 0xF0) {
        case 0x90:
            if ((e.b & 0x7F) == 0)
                continue;
            for (NoteSet* notes : into[size_t(ch)])
                notes->add(e.a & 0x7F, e.b & 0x7F);
            continue;
        case 0xB0:
            if ((e.a & 0x7F) == 0)
                msb[ch].set(e.b & 0x7F);
            else if ((e.a & 0x7F) == 32)
                lsb[ch].set(e.b & 0x7F);
            else if ((e.a & 0x7F) == 126 || (e.a & 0x7F) == 68) // mono on, legato
                channels[ch].mono = true;
            continue;
        case 0xC0:
            channels[ch].programs.set(e.a & 0x7F);
            now[ch].reset();
            now[ch].set(e.a & 0x7F);
            aim(ch);
            continue;
        default:
            break;
        }
        if (e.status != 0xF0 && e.status != 0xF7)
            continue;
        for (int c = 0; c < Channels; ++c) {
            if (!now[size_t(c)].test(0)) {
                now[size_t(c)].set(0);
                aim(c);
            }
        }
        if (uint64_t(e.offset) + e.size > song.payload.size())
            continue;
        const uint8_t* d = song.payload.data() + e.offset;
        size_t size = e.size;
        if (e.status == 0xF7 && size > 0 && d[0] == 0xF0) {
            ++d;
            --size;
        }
        int channel = 0;
        bool drum = false;
        if (gsRhythmPart(d, size, &channel, &drum)) {
            (drum ? channels[channel].drum : channels[channel].melodic) = true;
        } else if (xgReset(d, size)) {
            walk.xg = true;
        } else if (size >= 3 && (d[0] == 0x7E || d[0] == 0x7F) && d[2] == 0x08) {
            walk.tuned = true; // MIDI tuning: it picks zones by the tuned key
        }
    }
    return walk;
}

// What FluidSynth selects for every bank and program the channels can hold.
PresetSet PresetReach::selected(const Channel* channels) const
{
    PresetSet set = m_base;
    for (int ch = 0; ch < Channels; ++ch) {
        const Channel& c = channels[ch];
        for (size_t p = 0; p < 128; ++p) {
            if (!c.programs.test(p))
                continue;
            if (c.drum)
                if (const int k = pick(128, int(p), true); k >= 0)
                    set.add(k / PresetSet::Programs, k % PresetSet::Programs);
            if (!c.melodic)
                continue;
            for (size_t b = 0; b < size_t(PresetSet::Banks); ++b)
                if (c.banks.test(b))
                    if (const int k = pick(int(b), int(p), false); k >= 0)
                        set.add(k / PresetSet::Programs, k % PresetSet::Programs);
        }
    }
    return set;
}

PresetReach::Keys PresetReach::keys(int key, int around)
{
    Keys k;
    for (int s = std::max(key - around, KeyShift::MinKey);
         s <= std::min(key + around, KeyShift::MaxKey); ++s)
        k.set(size_t(s - KeyShift::MinKey));
    return k;
}

namespace {

// The notes moved to every one of `keys`.
void shift(NoteSet* notes, const PresetReach::Keys& keys)
{
    for (std::bitset<128>& struck : notes->keys) {
        std::bitset<128> moved;
        for (size_t k = struck._Find_first(); k < 128; k = struck._Find_next(k))
            for (size_t s = keys._Find_first(); s < keys.size(); s = keys._Find_next(s))
                moved.set(size_t(KeyShift::fold(int(k) + int(s) + KeyShift::MinKey)));
        struck = moved;
    }
}

} // namespace

PresetNotes PresetReach::of(const Walk& walk, const Keys& keys) const
{
    // The bank select style outlives a track, so XG's may hold from any earlier one: it is
    // assumed as soon as the song could set it, and whenever an earlier song did. So is a
    // tuning, which a later song may select.
    const bool xg = walk.xg || m_xgSeen.load(std::memory_order_relaxed);
    if (walk.xg)
        m_xgSeen.store(true, std::memory_order_relaxed);
    if (walk.tuned)
        m_tuned.store(true, std::memory_order_relaxed);
    const bool tuned = m_tuned.load(std::memory_order_relaxed);
    std::array<Channel, Channels> channels = walk.channels;
    const auto& msb = walk.msb;
    const auto& lsb = walk.lsb;
    for (int ch = 0; ch < Channels; ++ch) {
        Channel& c = channels[ch];
        for (size_t v = 0; v < 128; ++v)
            if (msb[ch].test(v))
                c.banks.set(v); // GS: bank select MSB, on a melodic channel
        if (xg) {
            for (size_t v = 0; v < 128; ++v) {
                if (lsb[ch].test(v))
                    c.banks.set(v);
                if (msb[ch].test(v))
                    (v >= 120 ? c.drum : c.melodic) = true;
            }
        }
    }
    PresetNotes result;
    selected(channels.data()).forEach([&](int bank, int program) { result.select(bank, program); });
    auto add = [&](int key, const NoteSet& notes) {
        if (key >= 0)
            result.notes[key] |= notes;
    };
    for (Channel& c : channels) {
        if (c.mono) {
            NoteSet all;
            for (const auto& [program, notes] : c.notes)
                all |= notes;
            for (size_t p = 0; p < 128; ++p)
                if (c.programs.test(p))
                    c.notes[int(p)] = all;
        }
        for (auto& [program, notes] : c.notes) {
            // Drum parts keep their keys, but a channel that is ever melodic may be either
            // when the key changes.
            if (c.melodic)
                shift(&notes, keys);
            notes.anyKey = tuned;
            if (c.drum)
                add(pick(128, program, true), notes);
            if (c.melodic)
                for (size_t b = 0; b < size_t(PresetSet::Banks); ++b)
                    if (c.banks.test(b))
                        add(pick(int(b), program, false), notes);
        }
    }
    return result;
}
