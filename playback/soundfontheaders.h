#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The chunk layout of a SoundFont 2 (or 3) file, read and checked in bounded time and memory:
// RIFF "sfbk" holding, in order, the lists INFO, sdta and pdta, each with only the sub-chunks a
// SoundFont has there, every size within its parent and the RIFF ending with the file. What
// FluidSynth reads when it opens the file is kept: the RIFF header, the INFO list whole, the
// chunk headers of the sample list without its body, and the preset list whole. A file of
// zeros, a truncated file or one with sizes that point past its end is refused after a few
// reads, with the reason.
struct SoundFontHeaders
{
    // A list is refused when it is larger: the preset list's indices have 16 bits, so it is
    // at most a few megabytes, and INFO holds a few short strings.
    static constexpr int64_t ListLimit = int64_t(16) << 20;

    struct Segment
    {
        int64_t offset = 0;
        QByteArray bytes;
    };
    std::vector<Segment> segments; // by offset
    int64_t presetListAt = -1;     // the 'pdta' list's header
    int64_t samplesAt = 0;         // the sample data: the bodies of 'smpl' and 'sm24'
    int64_t samplesEnd = 0;

    // Reads `count` bytes at `at` of the file, which is `size` bytes long.
    using Reader = std::function<bool(char* to, int64_t count, int64_t at)>;
    // None when the file is no SoundFont; then `why` (if given) says what is wrong, briefly,
    // and is empty when the file does not even begin as a SoundFont.
    static std::optional<SoundFontHeaders> read(int64_t size, const Reader& reader,
                                                QString* why = nullptr);

    // The 'pdta' list's body, after its identifier.
    QByteArray presetList() const;
};
