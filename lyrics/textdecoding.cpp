#include "textdecoding.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <uchardet.h>

namespace {

const QByteArray Utf8 = QByteArrayLiteral("UTF-8");
const QByteArray Windows1252 = QByteArrayLiteral("WINDOWS-1252");

using Characters = TextDecoding::Characters;

bool in(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

// Whether `c` can be byte `i` (from 1) of a character that begins with `lead`.
bool continues(Characters kind, unsigned char lead, size_t i, unsigned char c)
{
    switch (kind) {
    case Characters::Utf8: // no overlong forms, no surrogates, nothing above U+10FFFF
        if (i == 1 && lead == 0xE0)
            return in(c, 0xA0, 0xBF);
        if (i == 1 && lead == 0xED)
            return in(c, 0x80, 0x9F);
        if (i == 1 && lead == 0xF0)
            return in(c, 0x90, 0xBF);
        if (i == 1 && lead == 0xF4)
            return in(c, 0x80, 0x8F);
        return in(c, 0x80, 0xBF);
    case Characters::ShiftJis:
        return in(c, 0x40, 0x7E) || in(c, 0x80, 0xFC);
    case Characters::EucJp:
        return lead == 0x8E ? in(c, 0xA1, 0xDF) : in(c, 0xA1, 0xFE);
    case Characters::EucKr: // with the extension of Windows' code page 949
        return in(c, 0x41, 0x5A) || in(c, 0x61, 0x7A) || in(c, 0x81, 0xFE);
    case Characters::EucTw:
        return lead == 0x8E && i == 1 ? in(c, 0xA1, 0xB0) : in(c, 0xA1, 0xFE);
    case Characters::Big5:
        return in(c, 0x40, 0x7E) || in(c, 0xA1, 0xFE);
    case Characters::Gb18030:
        if (i == 1)
            return in(c, 0x30, 0x39) || in(c, 0x40, 0x7E) || in(c, 0x80, 0xFE);
        return i == 2 ? in(c, 0x81, 0xFE) : in(c, 0x30, 0x39);
    case Characters::OneByte:
        break;
    }
    return false;
}

struct Character
{
    size_t length = 1;   // more than the bytes given when they end inside it
    bool broken = false; // no character: a stray byte, or a lead that the next byte does not
                         // continue; `length` is then what the decoder makes one "�" of
};

// The character at the start of `s`, which is not empty.
Character character(Characters kind, std::string_view s)
{
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80 || kind == Characters::OneByte)
        return {};
    size_t length = 1;
    switch (kind) {
    case Characters::Utf8:
        length = in(lead, 0xC2, 0xDF) ? 2 : in(lead, 0xE0, 0xEF) ? 3 : in(lead, 0xF0, 0xF4) ? 4 : 0;
        break;
    case Characters::ShiftJis:
        length = in(lead, 0x81, 0x9F) || in(lead, 0xE0, 0xFC) ? 2 : 1;
        break;
    case Characters::EucJp:
        length = lead == 0x8F ? 3 : lead == 0x8E || in(lead, 0xA1, 0xFE) ? 2 : 0;
        break;
    case Characters::EucTw:
        length = lead == 0x8E ? 4 : in(lead, 0xA1, 0xFE) ? 2 : 0;
        break;
    case Characters::EucKr:
    case Characters::Big5:
        length = in(lead, 0x81, 0xFE) ? 2 : 0;
        break;
    case Characters::Gb18030: // four bytes when the second is a digit
        length = !in(lead, 0x81, 0xFE) ? 0 : s.size() > 1 && in(uint8_t(s[1]), 0x30, 0x39) ? 4 : 2;
        break;
    case Characters::OneByte:
        break;
    }
    if (length == 0)
        return {1, true};
    for (size_t i = 1; i < length && i < s.size(); ++i) {
        if (!continues(kind, lead, i, static_cast<unsigned char>(s[i])))
            return {i, true};
    }
    return {length, false};
}

Characters charactersOf(const QByteArray& encoding)
{
    static const std::pair<const char*, Characters> known[] = {
        {"UTF-8", Characters::Utf8},         {"SHIFT_JIS", Characters::ShiftJis},
        {"SHIFT-JIS", Characters::ShiftJis}, {"SJIS", Characters::ShiftJis},
        {"CP932", Characters::ShiftJis},     {"WINDOWS-31J", Characters::ShiftJis},
        {"EUC-JP", Characters::EucJp},       {"EUC-KR", Characters::EucKr},
        {"UHC", Characters::EucKr},          {"CP949", Characters::EucKr},
        {"EUC-TW", Characters::EucTw},       {"BIG5", Characters::Big5},
        {"BIG5-HKSCS", Characters::Big5},    {"GB18030", Characters::Gb18030},
        {"GBK", Characters::Gb18030},        {"GB2312", Characters::Gb18030},
        {"CP936", Characters::Gb18030},
    };
    for (const auto& [name, kind] : known) {
        if (encoding.compare(name, Qt::CaseInsensitive) == 0)
            return kind;
    }
    return Characters::OneByte;
}

// Well-formed UTF-8, each character whole; or, `split`, but for a character begun in the text
// before and one that the next text may end.
bool isUtf8(std::string_view bytes, bool split = false)
{
    size_t i = 0;
    while (split && i < bytes.size() && i < 3 && (uint8_t(bytes[i]) & 0xC0) == 0x80)
        ++i;
    while (i < bytes.size()) {
        if (uint8_t(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Character c = character(Characters::Utf8, bytes.substr(i));
        if (c.broken || (c.length > bytes.size() - i && !split))
            return false;
        i += c.length;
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

TextDecoding TextDecoding::detect(std::span<const Text> texts)
{
    if (std::all_of(texts.begin(), texts.end(), [](const Text& t) { return isAscii(t.bytes); }))
        return named(Utf8);
    // Most tracks have each character whole in its text. In the others the texts of a stream
    // are joined, unless one is no UTF-8 even with its ends left out.
    TextDecoding utf8 = named(Utf8);
    bool whole = true;
    for (const Text& t : texts) {
        if (!isUtf8(t.bytes)) {
            whole = false;
            if (t.stream < 0 || !isUtf8(t.bytes, true))
                return detected(texts);
        }
    }
    if (whole)
        return utf8;
    const std::vector<std::string> joined = utf8.join(texts);
    if (std::all_of(joined.begin(), joined.end(), [](const std::string& t) { return isUtf8(t); }))
        return utf8;
    return detected(texts);
}

TextDecoding TextDecoding::detected(std::span<const Text> texts)
{
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, UchardetDeleter> detector(uchardet_new());
    if (!detector)
        return named(Windows1252);
    // The texts one after another, given in one piece (each call has a cost of its own). A few
    // kB settle the question; the rest would only cost time at the track's start. A text alone
    // ends with a line break, so words stay apart; words that end with a byte above 0x7F run on
    // into the next ones, since they may end inside a character. What has bytes above 0x7F
    // comes first: it is what tells encodings apart.
    std::string sample;
    sample.reserve(DetectBytes);
    const auto add = [&sample](std::string_view bytes) {
        if (sample.size() < DetectBytes)
            sample.append(bytes.substr(0, DetectBytes - sample.size()));
    };
    const auto lineBreak = [&sample] {
        if (sample.size() < DetectBytes)
            sample.push_back('\n');
    };
    std::vector<std::string_view> run; // words that run on
    for (const bool plain : {false, true}) {
        bool runPlain = true;
        const auto endRun = [&] {
            if (!run.empty() && runPlain == plain) {
                for (const std::string_view words : run)
                    add(words);
                lineBreak();
            }
            run.clear();
            runPlain = true;
        };
        for (const Text& t : texts) {
            if (sample.size() >= DetectBytes)
                break;
            if (t.stream < 0) {
                if (isAscii(t.bytes) == plain) {
                    add(t.bytes);
                    lineBreak();
                }
                continue;
            }
            run.push_back(t.bytes);
            runPlain = runPlain && isAscii(t.bytes);
            if (t.cutShort ||
                (!t.bytes.empty() && static_cast<unsigned char>(t.bytes.back()) < 0x80))
                endRun();
        }
        endRun();
    }
    if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0)
        return named(Windows1252);
    uchardet_data_end(detector.get());
    const QByteArray found = QByteArray(uchardet_get_charset(detector.get())).toUpper();
    // ASCII cannot be right: some text has bytes above 0x7F.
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
    d.m_characters = charactersOf(encoding);
    if (!d.m_decoder.isValid()) {
        d.m_decoder = QStringDecoder(Windows1252.constData(), QStringDecoder::Flag::Stateless);
        d.m_name = Windows1252;
        d.m_characters = Characters::OneByte;
    }
    return d;
}

std::vector<std::string> TextDecoding::join(std::span<const Text> texts) const
{
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const Text& t : texts)
        out.emplace_back(t.bytes);
    if (m_characters == Characters::OneByte)
        return out;
    // By stream: the text that ends inside a character, and where in it the character begins.
    struct Open
    {
        size_t text = SIZE_MAX;
        size_t from = 0;
    };
    std::vector<Open> open;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].stream < 0)
            continue;
        if (open.size() <= size_t(texts[i].stream))
            open.resize(size_t(texts[i].stream) + 1);
        Open& o = open[size_t(texts[i].stream)];
        std::string& text = out[i];
        if (o.text != SIZE_MAX) {
            // The bytes that complete the character move to the text where it begins.
            std::string& before = out[o.text];
            size_t taken = 0;
            while (taken < text.size()) {
                before.push_back(text[taken]);
                const Character c =
                    character(m_characters, std::string_view(before).substr(o.from));
                if (c.broken) {
                    before.pop_back();
                    o.text = SIZE_MAX;
                    break;
                }
                ++taken;
                if (c.length <= before.size() - o.from) {
                    o.text = SIZE_MAX;
                    break;
                }
            }
            text.erase(0, taken);
        }
        // Where the last character begins: in UTF-8 the last byte that is no continuation byte
        // (a character has four at most); in the others it is found from the text's start.
        size_t at = 0;
        if (m_characters == Characters::Utf8) {
            at = text.size();
            while (at > 0 && text.size() - at < 4 && (uint8_t(text[at - 1]) & 0xC0) == 0x80)
                --at;
            at = at > 0 ? at - 1 : 0;
        }
        while (o.text == SIZE_MAX && at < text.size()) {
            if (uint8_t(text[at]) < 0x80) {
                ++at;
                continue;
            }
            const Character c = character(m_characters, std::string_view(text).substr(at));
            if (!c.broken && c.length > text.size() - at)
                o = {i, at};
            at += c.length;
        }
        // Nothing runs on from a text cut short: the character it was cut inside is part of
        // what was left out.
        if (texts[i].cutShort) {
            if (o.text == i)
                text.erase(o.from);
            o.text = SIZE_MAX;
        }
    }
    return out;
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
