#include "readahead.h"

#include "lyrics.h"

#include <algorithm>

namespace readahead {

namespace {

int64_t lineMs(const Lyrics& lyrics, int line)
{
    return lyrics.syllables()[size_t(lyrics.lines()[size_t(line)].first)].ms;
}

bool isLine(const Lyrics& lyrics, int line)
{
    return line >= 0 && size_t(line) < lyrics.lines().size();
}

} // namespace

int lastShownLine(const Lyrics& lyrics, int current, int ahead)
{
    const int lines = int(lyrics.lines().size());
    if (lines == 0)
        return -1;
    int last = std::clamp(std::max(current, 0) + std::max(ahead, 0), 0, lines - 1);
    if (!isLine(lyrics, current + 1))
        return last;
    // The screen changes next when the next line comes in: what begins less than a second
    // after that is shown already. Lines begin in time order, so those lines run on from
    // `last`; found by halves, as a file may have thousands of lines within a second.
    const int64_t next = lineMs(lyrics, current + 1);
    const auto& all = lyrics.lines();
    const auto end =
        std::partition_point(all.begin() + last + 1, all.end(), [&](const Lyrics::Line& l) {
            return lyrics.syllables()[size_t(l.first)].ms - ReadAheadMs < next;
        });
    return int(end - all.begin()) - 1;
}

bool countsIn(const Lyrics& lyrics, int line)
{
    if (!isLine(lyrics, line))
        return false;
    const auto& lines = lyrics.lines();
    const int64_t before =
        line == 0 ? 0 : lyrics.syllables()[size_t(lines[size_t(line - 1)].end - 1)].ms;
    return lineMs(lyrics, line) - before >= CountInGapMs;
}

int countInDots(const Lyrics& lyrics, int current, int64_t ms)
{
    const int next = current + 1;
    if (!countsIn(lyrics, next))
        return 0;
    const int64_t left = lineMs(lyrics, next) - ms;
    return left > 0 ? int(std::min<int64_t>(CountInDots, (left + 999) / 1000)) : 0;
}

} // namespace readahead
