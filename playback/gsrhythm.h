#pragma once

#include <cstddef>
#include <cstdint>

// The device id that the synth answers to besides 127 (every device): 16, a Sound Canvas's own,
// where GS and XG files address their messages. What we read from a message follows the synth,
// which ignores one addressed to another device.
constexpr int SysexDevice = 16;
constexpr bool sysexReaches(uint8_t device)
{
    return device == SysexDevice || device == 0x7F;
}

// F0 41 <dev> 42 12 40 1x 15 <mode> ... (given without F0): a GS part used for rhythm (mode 1,
// 2) or not (0). Part blocks: 0 is part 10, 1-9 parts 1-9, A-F parts 11-16; each maps to a
// channel as FluidSynth maps it. What reaches presets and what the singer's key leaves alone
// both follow it.
inline bool gsRhythmPart(const uint8_t* d, size_t size, int* channel, bool* drum)
{
    if (size < 8 || d[0] != 0x41 || !sysexReaches(d[1]) || d[2] != 0x42 || d[3] != 0x12 ||
        d[4] != 0x40 || (d[5] & 0xF0) != 0x10 || d[6] != 0x15)
        return false;
    const int part = d[5] & 0x0F;
    *channel = part >= 0x0A ? part : (part == 0 ? 9 : part - 1);
    *drum = d[7] != 0;
    return true;
}
