#pragma once

#include "gsrhythm.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The singer's key on the render thread: the pitch each note is sent at, the drum parts that
// never move, and for every key held the pitch it went out at, so that its note-off and key
// pressure go to the note that sounds whatever the key is by then. Fixed arrays: nothing
// allocates.
class KeyShift
{
public:
    static constexpr int MinKey = -12;
    static constexpr int MaxKey = 12;

    KeyShift() { reset(); }

    // Back to the state of a synth just reset: channel 10 alone is drums, nothing is held.
    void reset()
    {
        m_gsDrum.fill(false);
        m_gsDrum[9] = true;
        m_xgDrum.fill(false);
        for (auto& held : m_sent)
            held.fill(-1);
    }

    bool isDrum(int channel) const { return m_gsDrum[channel] || m_xgDrum[channel]; }

    // The pitch a note-on of `key` goes out at, `shift` semitones away; remembered until its
    // note-off. `previous` is set to a pitch still held from an earlier note-on of the same key
    // at another pitch (it would never get its note-off otherwise), or -1.
    int noteOn(int channel, int key, int shift, int& previous)
    {
        const int pitch = sent(channel, key, shift);
        const int held = m_sent[channel][key];
        previous = held >= 0 && held != pitch ? held : -1;
        m_sent[channel][key] = int8_t(pitch);
        return pitch;
    }
    // The pitch a note-off of `key` goes to: the one its note-on went out at.
    int noteOff(int channel, int key, int shift)
    {
        const int held = m_sent[channel][key];
        m_sent[channel][key] = -1;
        return held >= 0 ? held : sent(channel, key, shift);
    }
    // Key pressure: to the held note, else where a note-on would go.
    int pressure(int channel, int key, int shift) const
    {
        const int held = m_sent[channel][key];
        return held >= 0 ? held : sent(channel, key, shift);
    }

    // Bank select MSB 127 makes a channel an XG drum part until another bank is chosen.
    void control(int channel, int controller, int value)
    {
        if (controller == 0)
            m_xgDrum[channel] = value == 127;
    }
    // System exclusive, without its F0 and F7: GS "use for rhythm part" and the resets.
    void sysex(const uint8_t* data, size_t size)
    {
        // GM System On, GM2 System On, XG System On: every part back to its default.
        if (size < 2 || !sysexReaches(data[1]))
            return;
        const bool gmOn =
            size == 4 && data[0] == 0x7E && data[2] == 0x09 && (data[3] == 0x01 || data[3] == 0x03);
        const bool xgOn = size == 7 && data[0] == 0x43 && data[2] == 0x4C && data[3] == 0x00 &&
                          data[4] == 0x00 && data[5] == 0x7E && data[6] == 0x00;
        if (gmOn || xgOn) {
            reset();
            return;
        }
        // Roland GS, model 42, DT1: 41 dev 42 12 addr(3) data... checksum.
        if (size < 8 || data[0] != 0x41 || data[2] != 0x42 || data[3] != 0x12)
            return;
        if (data[4] == 0x40 && data[5] == 0x00 && data[6] == 0x7F) { // GS Reset
            reset();
            return;
        }
        int channel = 0;
        bool drum = false;
        if (gsRhythmPart(data, size, &channel, &drum))
            m_gsDrum[size_t(channel)] = drum;
    }

    // Moved by octaves into 0-127.
    static int fold(int pitch)
    {
        while (pitch > 127)
            pitch -= 12;
        while (pitch < 0)
            pitch += 12;
        return pitch;
    }

private:
    int sent(int channel, int key, int shift) const
    {
        return isDrum(channel) ? key : fold(key + shift);
    }

    std::array<bool, 16> m_gsDrum{};
    std::array<bool, 16> m_xgDrum{};
    std::array<std::array<int8_t, 128>, 16> m_sent{};
};
