#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <span>
#include <string_view>

// The texts of one track share one encoding: UTF-8 when every text is valid UTF-8, else what
// uchardet finds in all of them together, else Windows-1252, the encoding of most karaoke
// files in the wild. uchardet reads the texts in file order, up to DetectBytes of them.
class TextDecoding
{
public:
    static constexpr size_t DetectBytes = 2048; // what uchardet is given at most
    static TextDecoding detect(std::span<const std::string_view> texts);
    static TextDecoding named(const QByteArray& encoding); // Windows-1252 when unknown

    QByteArray name() const { return m_name; }
    // Never fails: bytes that do not decode become U+FFFD, control characters are dropped
    // (a tab becomes a space). Line breaks are left to the caller, who reads them first.
    QString decode(std::string_view bytes) const;

private:
    QByteArray m_name = "UTF-8";
    bool m_utf8 = true;
    mutable QStringDecoder m_decoder; // stateless: each text decodes on its own
};
