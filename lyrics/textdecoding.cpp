#include "textdecoding.h"

#include <QStringDecoder>

#include <memory>
#include <string>
#include <uchardet.h>

namespace {

const QByteArray Utf8 = QByteArrayLiteral("UTF-8");
const QByteArray Windows1252 = QByteArrayLiteral("WINDOWS-1252");

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80)
            continue;
        int more = 0;
        unsigned char low = 0x80, high = 0xBF; // the first continuation byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (end - p < more || *p < low || *p > high)
            return false;
        ++p;
        for (int i = 1; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
        }
    }
    return true;
}

bool isAscii(std::string_view bytes)
{
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

struct UchardetDeleter
{
    void operator()(uchardet_t u) const { uchardet_delete(u); }
};

} // namespace

TextDecoding TextDecoding::detect(std::span<const std::string_view> texts)
{
    bool ascii = true;
    bool utf8 = true;
    for (const std::string_view text : texts) {
        if (isAscii(text))
            continue;
        ascii = false;
        if (!isUtf8(text)) {
            utf8 = false;
            break;
        }
    }
    if (ascii || utf8)
        return named(Utf8);

    std::unique_ptr<std::remove_pointer_t<uchardet_t>, UchardetDeleter> detector(uchardet_new());
    if (!detector)
        return named(Windows1252);
    // The texts one after another, each ended by a line break so words stay apart, given in
    // one piece (each call has a cost of its own). A few kB settle the question; the rest would
    // only cost time at the track's start.
    // The texts with bytes above 0x7F come first: they are what tells encodings apart.
    std::string sample;
    sample.reserve(DetectBytes + 1);
    for (const bool plain : {false, true}) {
        for (const std::string_view text : texts) {
            if (sample.size() >= DetectBytes)
                break;
            if (isAscii(text) == plain)
                sample.append(text.substr(0, DetectBytes - sample.size())).push_back('\n');
        }
    }
    if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0)
        return named(Windows1252);
    uchardet_data_end(detector.get());
    const QByteArray found = QByteArray(uchardet_get_charset(detector.get())).toUpper();
    // UTF-8 with a character cut between two texts is still UTF-8. ASCII cannot be right:
    // some text has bytes above 0x7F.
    if (found.isEmpty() || found == "ASCII")
        return named(Windows1252);
    return named(found);
}

TextDecoding TextDecoding::named(const QByteArray& encoding)
{
    TextDecoding d;
    if (encoding.compare(Utf8, Qt::CaseInsensitive) == 0)
        return d;
    d.m_utf8 = false;
    d.m_decoder = QStringDecoder(encoding.constData(), QStringDecoder::Flag::Stateless);
    d.m_name = encoding;
    if (!d.m_decoder.isValid()) {
        d.m_decoder = QStringDecoder(Windows1252.constData(), QStringDecoder::Flag::Stateless);
        d.m_name = Windows1252;
    }
    return d;
}

QString TextDecoding::decode(std::string_view bytes) const
{
    const QByteArrayView view(bytes.data(), qsizetype(bytes.size()));
    QString text;
    if (m_utf8) {
        text = QString::fromUtf8(view);
    } else {
        text = m_decoder.decode(view);
    }
    qsizetype out = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        if (c == u'\t')
            c = u' ';
        else if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            continue;
        text[out++] = c;
    }
    text.truncate(out);
    return text;
}
