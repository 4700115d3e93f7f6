#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Builds karaoke files for tests: words at ticks, as lyric events (FF 05) or as the text
// events (FF 01) of a Soft Karaoke file, in whatever bytes a test gives.
//   KaraokeWriter k(KaraokeWriter::SoftKaraoke);
//   k.header("@TTitle").text(0, "\\Ma").text(48, "ry ").text(96, "/had");
//   QByteArray file = k.bytes();
// At 96 ticks a quarter and 120 beats a minute, 96 ticks are 500 ms. The file is format 1:
// a tempo track, the words' track (headers first, at tick 0) and a note that lasts until
// `lengthTicks`, so the track plays that long.
class KaraokeWriter
{
public:
    enum Kind
    {
        LyricEvents,
        SoftKaraoke,
    };
    static constexpr int TicksPerSecond = 192;

    explicit KaraokeWriter(Kind kind, uint32_t lengthTicks = 4 * TicksPerSecond);

    KaraokeWriter& header(std::string_view bytes); // a text event at tick 0, "@T..." and so on
    KaraokeWriter& text(uint32_t tick, std::string_view bytes); // ticks in increasing order
    // Instead of the one long note, a short sharp strike (claves) at the tick of each text, so
    // that each syllable can be found in the sound.
    KaraokeWriter& strikeEachText();
    // A text on another track (a comment, say), which is not part of the words.
    KaraokeWriter& otherTrackText(uint32_t tick, std::string_view bytes);

    QByteArray bytes() const;
    bool save(const QString& path) const;

    // `text` in the named encoding ("windows-1252", "Shift_JIS", ...).
    static std::string encoded(const QString& text, const char* encoding);

private:
    struct Text
    {
        uint32_t tick;
        std::string bytes;
    };
    Kind m_kind;
    uint32_t m_length;
    std::vector<std::string> m_headers;
    std::vector<Text> m_texts;
    std::vector<Text> m_other;
    bool m_strikes = false;
};
