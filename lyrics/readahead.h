#pragma once

#include <cstdint>

class Lyrics;

// What a singer is shown ahead of the words being sung, from the words' times alone: which
// lines stand on the screen, and the dots that count the next line in after a long time
// without words.
namespace readahead {

constexpr int ReadAheadMs = 1000;  // a line is on the screen at least this long before it
constexpr int CountInGapMs = 4000; // words missing this long: the next line is counted in
constexpr int CountInDots = 3;     // one goes out each second

// The last line shown while `current` is sung (-1: before the first line): `ahead` lines
// after it, and every line that begins within ReadAheadMs of the next line. -1 without words.
int lastShownLine(const Lyrics& lyrics, int current, int ahead);
// Whether `line` comes after CountInGapMs or more without words (the first line: from the
// song's start).
bool countsIn(const Lyrics& lyrics, int line);
// The dots shown at `ms` while `current` is sung: before a line that is counted in, one for
// each second left, at most CountInDots; 0 when none.
int countInDots(const Lyrics& lyrics, int current, int64_t ms);

} // namespace readahead
