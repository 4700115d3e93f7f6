// libFuzzer target: the MIDI file reader on any bytes, and everything that the device then
// computes from what it read (times of every event, the length, the prepared track), and the
// words as the lyrics window shows them.
#include "lyrics.h"
#include "songcheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A fault in the arithmetic shows as a sanitizer report; a wrong result as an abort here.
void check(const std::string& fault)
{
    if (!fault.empty()) {
        std::fprintf(stderr, "fuzz_smf: %s\n", fault.c_str());
        std::abort();
    }
}

// The words: syllables in time order, each in its line, lines in order and whole, and no
// control character anywhere.
std::string lyricsFault(const Lyrics& lyrics)
{
    const auto& syllables = lyrics.syllables();
    const auto& lines = lyrics.lines();
    int expected = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].first != expected || lines[i].end <= lines[i].first)
            return "lines do not follow one another";
        for (int k = lines[i].first; k < lines[i].end; ++k) {
            if (size_t(k) >= syllables.size() || syllables[size_t(k)].line != int(i))
                return "a syllable outside its line";
        }
        expected = lines[i].end;
    }
    if (size_t(expected) != syllables.size())
        return "syllables outside every line";
    for (size_t k = 0; k < syllables.size(); ++k) {
        const Lyrics::Syllable& s = syllables[k];
        if (s.length <= 0 || s.start < 0 || s.start + s.length > lyrics.text().size())
            return "a syllable outside the words";
        if (k > 0 && (s.ms < syllables[k - 1].ms ||
                      s.start != syllables[k - 1].start + syllables[k - 1].length))
            return "syllables out of order";
        if (lyrics.syllableAt(s.ms) < int(k))
            return "a syllable not found at its time";
    }
    QStringList texts = lyrics.headers();
    texts << lyrics.text();
    for (const QString& text : texts) {
        for (const QChar c : text) {
            if (c.category() == QChar::Other_Control)
                return "a control character in the words";
        }
    }
    (void)lyrics.plainText();
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<smf::Song> song = smf::parse({data, size});
    if (!song)
        return 0;
    check(songFault(*song, size));
    check(lyricsFault(Lyrics::fromSong(*song)));
    const std::shared_ptr<const Track> track = Track::prepare(std::move(*song), 44100);
    check(trackFault(*track));
    return 0;
}
