#pragma once

#include <cstddef>
#include <cstdint>

// F0 41 <dev> 42 12 40 1x 15 <mode> ... (given without F0): a GS part used for rhythm (mode 1,
// 2) or not (0). Part blocks: 0 is part 10, 1-9 parts 1-9, A-F parts 11-16; each maps to a
// channel as FluidSynth maps it. What reaches presets and what the singer's key leaves alone
// both follow it.
inline bool gsRhythmPart(const uint8_t* d, size_t size, int* channel, bool* drum)
{
    if (size < 8 || d[0] != 0x41 || d[2] != 0x42 || d[3] != 0x12 || d[4] != 0x40 ||
        (d[5] & 0xF0) != 0x10 || d[6] != 0x15)
        return false;
    const int part = d[5] & 0x0F;
    *channel = part >= 0x0A ? part : (part == 0 ? 9 : part - 1);
    *drum = d[7] != 0;
    return true;
}
