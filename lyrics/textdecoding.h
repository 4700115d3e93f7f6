#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The texts of one track share one encoding: UTF-8 when all of them, joined, are valid UTF-8,
// else what uchardet finds in all of them together, else Windows-1252, the encoding of most
// karaoke files in the wild. uchardet reads the texts, those with bytes above 0x7F first, up
// to DetectBytes of them.
//
// The words of a track are one stream of bytes cut into syllables, and tools that cut them by
// bytes can split a character between two texts ("Fr\xc3", "\xa4ulein"). Such a character is
// decoded once, whole, as part of the text where it begins (`join`), in UTF-8 and in the
// legacy encodings of more than one byte a character (Shift-JIS, EUC-JP, EUC-KR, EUC-TW, Big5,
// GB18030).
class TextDecoding
{
public:
    static constexpr size_t DetectBytes = 2048; // what uchardet is given at most

    struct Text
    {
        std::string_view bytes;
        int stream = -1;       // the texts of one stream (a track's words) run on; -1: alone
        bool cutShort = false; // its end was left out, so nothing runs on from it
    };

    static TextDecoding detect(std::span<const Text> texts);
    static TextDecoding named(const QByteArray& encoding); // Windows-1252 when unknown

    QByteArray name() const { return m_name; }
    // The texts' bytes, each character that a text of a stream leaves incomplete at its end
    // completed with the bytes that the next texts of that stream begin with (a text cut short
    // loses it instead).
    std::vector<std::string> join(std::span<const Text> texts) const;
    // Never fails: bytes that do not decode become U+FFFD, control characters are dropped
    // (a tab becomes a space). Line breaks are left to the caller, who reads them first.
    QString decode(std::string_view bytes) const;

    enum class Characters // how the encoding tells where a character ends
    {
        OneByte,
        Utf8,
        ShiftJis,
        EucJp,
        EucKr,
        EucTw,
        Big5,
        Gb18030,
    };

private:
    static TextDecoding detected(std::span<const Text> texts); // by uchardet

    QByteArray m_name = "UTF-8";
    bool m_utf8 = true;
    Characters m_characters = Characters::Utf8;
    mutable QStringDecoder m_decoder; // stateless: each text decodes on its own
};
