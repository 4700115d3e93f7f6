// libFuzzer target: the MIDI file reader on any bytes, and everything that the device then
// computes from what it read (times of every event, the length, the prepared track), and the
// words as the lyrics window shows them.
#include "lyricscheck.h"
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
