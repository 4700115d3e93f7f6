// The SoundFont layout reader, given any bytes as a file; and the same bytes as the start of
// a file as long as its RIFF header says, the rest zeros (as a sparse file of up to 4 GB). A
// file it takes has every kept segment inside the file, in order, and what it keeps stays
// within its bound however large the file claims to be.
#include "soundfontheaders.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(const uint8_t* data, int64_t length, int64_t size)
{
    const auto reader = [&](char* to, int64_t count, int64_t at) {
        if (at < 0 || count < 0 || at + count > size)
            std::abort(); // the reader asked for bytes outside the file
        const int64_t fromData = std::clamp<int64_t>(length - at, 0, count);
        if (fromData > 0)
            std::memcpy(to, data + at, size_t(fromData));
        std::memset(to + fromData, 0, size_t(count - fromData));
        return true;
    };
    QString why;
    const std::optional<SoundFontHeaders> headers = SoundFontHeaders::read(size, reader, &why);
    if (!headers)
        return;
    int64_t kept = 0, end = 0;
    for (const SoundFontHeaders::Segment& seg : headers->segments) {
        if (seg.offset < end || seg.offset + seg.bytes.size() > size)
            std::abort();
        end = seg.offset + seg.bytes.size();
        kept += seg.bytes.size();
    }
    if (kept > 2 * SoundFontHeaders::ListLimit + 4096 || headers->presetListAt < 12 ||
        headers->samplesAt > headers->samplesEnd || headers->samplesEnd > size ||
        headers->presetList().isNull())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(data, int64_t(size), int64_t(size));
    if (size >= 8) {
        const int64_t claimed = 8 + (int64_t(data[4]) | int64_t(data[5]) << 8 |
                                     int64_t(data[6]) << 16 | int64_t(data[7]) << 24);
        if (claimed > int64_t(size))
            check(data, int64_t(size), claimed);
    }
    return 0;
}
