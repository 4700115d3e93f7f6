#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <map>

// Presets by bank (0-127, 128 for percussion) and program (0-127).
class PresetSet
{
public:
    static constexpr int Banks = 129;
    static constexpr int Programs = 128;

    void add(int bank, int program) { m_bits.set(size_t(bank * Programs + program)); }
    bool contains(int bank, int program) const
    {
        return m_bits.test(size_t(bank * Programs + program));
    }
    void remove(int bank, int program) { m_bits.reset(size_t(bank * Programs + program)); }
    PresetSet& operator|=(const PresetSet& other)
    {
        m_bits |= other.m_bits;
        return *this;
    }
    PresetSet& operator&=(const PresetSet& other)
    {
        m_bits &= other.m_bits;
        return *this;
    }
    // The presets of this set that `other` lacks.
    PresetSet without(const PresetSet& other) const
    {
        PresetSet d;
        d.m_bits = m_bits & ~other.m_bits;
        return d;
    }
    bool empty() const { return m_bits.none(); }
    size_t count() const { return m_bits.count(); }
    template <class F> void forEach(F f) const
    {
        for (size_t i = m_bits._Find_first(); i < m_bits.size(); i = m_bits._Find_next(i))
            f(int(i / Programs), int(i % Programs));
    }
    bool operator==(const PresetSet&) const = default;

private:
    std::bitset<Banks * Programs> m_bits;
};

// The notes (key and velocity) a preset can be struck with.
struct NoteSet
{
    std::array<std::bitset<128>, 128> keys; // by velocity
    bool anyKey = false; // a tuning can move the key that picks the zones anywhere

    void add(int key, int velocity) { keys[size_t(velocity)].set(size_t(key)); }
    NoteSet& operator|=(const NoteSet& other)
    {
        for (size_t v = 0; v < keys.size(); ++v)
            keys[v] |= other.keys[v];
        anyKey = anyKey || other.anyKey;
        return *this;
    }
    // Whether a note within both ranges (inclusive, as a SoundFont zone gives them) is struck.
    bool reaches(int keyLo, int keyHi, int velLo, int velHi) const
    {
        keyLo = std::max(keyLo, 0);
        keyHi = std::min(keyHi, 127);
        if (keyLo > keyHi && !anyKey)
            return false;
        const std::bitset<128> all = ~std::bitset<128>();
        const std::bitset<128> range = keyLo > keyHi
                                           ? std::bitset<128>()
                                           : (all << size_t(keyLo)) & (all >> size_t(127 - keyHi));
        for (int v = std::max(velLo, 1); v <= std::min(velHi, 127); ++v)
            if (anyKey ? keys[size_t(v)].any() : (keys[size_t(v)] & range).any())
                return true;
        return false;
    }
    bool operator==(const NoteSet&) const = default;
};

// Presets, and of each the notes it can be struck with. A preset with no notes listed can be
// struck with any; one with an empty set with none (it is only selected, by a reset, say).
struct PresetNotes
{
    PresetSet presets;
    std::map<int, NoteSet> notes; // by bank * PresetSet::Programs + program

    PresetNotes() = default;
    PresetNotes(const PresetSet& any) : presets(any) {} // NOLINT: every note of each
    static int key(int bank, int program) { return bank * PresetSet::Programs + program; }
    // Null: any note.
    const NoteSet* of(int bank, int program) const
    {
        const auto it = notes.find(key(bank, program));
        return it == notes.end() ? nullptr : &it->second;
    }
    // `bank`:`program` with no note, unless it has some.
    void select(int bank, int program)
    {
        if (!presets.contains(bank, program)) {
            presets.add(bank, program);
            notes[key(bank, program)];
        }
    }
    PresetNotes& operator|=(const PresetNotes& other)
    {
        other.presets.forEach([&](int bank, int program) {
            const int k = key(bank, program);
            const auto theirs = other.notes.find(k);
            const auto ours = notes.find(k);
            if (!presets.contains(bank, program)) {
                if (theirs != other.notes.end())
                    notes.emplace(k, theirs->second);
            } else if (theirs == other.notes.end()) {
                if (ours != notes.end())
                    notes.erase(ours);
            } else if (ours != notes.end()) {
                ours->second |= theirs->second;
            }
        });
        presets |= other.presets;
        return *this;
    }
    bool operator==(const PresetNotes&) const = default;
};
