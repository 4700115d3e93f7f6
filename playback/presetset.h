#pragma once

#include <bitset>
#include <cstddef>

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
