#include "names.h"

#include "paths.h"

#include <QCollator>
#include <QStringDecoder>

#include <algorithm>
#include <langinfo.h>
#include <numeric>

namespace browser {

namespace {

// Whether `encoding` is one that decodes no byte above 0x7F as its own character: UTF-8,
// whose errors made the name need another, or ASCII (the charset of the C locale).
bool decodesNoOtherName(const QByteArray& encoding)
{
    QByteArray plain = encoding.toUpper();
    plain.replace('-', "").replace('_', "");
    return plain.isEmpty() || plain == "UTF8" || plain == "ASCII" || plain == "USASCII" ||
           plain == "ANSIX3.41968";
}

bool isPlainAscii(const QByteArray& name)
{
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

constexpr auto DecodeFlags =
    QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;

} // namespace

QList<QByteArray> fallbackEncodings(const QByteArray& filenameEncoding,
                                    const QByteArray& localeCharset)
{
    QList<QByteArray> listed;
    if (!filenameEncoding.trimmed().isEmpty()) {
        for (const QByteArray& entry : filenameEncoding.split(',')) {
            const QByteArray name = entry.trimmed();
            listed.push_back(name == "@locale" ? localeCharset : name);
        }
    } else {
        listed.push_back(localeCharset);
    }
    listed.push_back("windows-1252");
    QList<QByteArray> encodings;
    for (const QByteArray& name : listed) {
        if (!decodesNoOtherName(name) && !encodings.contains(name)) {
            encodings.push_back(name);
        }
    }
    return encodings;
}

namespace {

// `name` as UTF-8; null when it is not valid UTF-8.
QString decodedUtf8(const QByteArray& name)
{
    if (isPlainAscii(name)) {
        return QString::fromLatin1(name);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, DecodeFlags);
    QString text = utf8.decode(name);
    return utf8.hasError() ? QString() : text;
}

QString decodedOtherwise(const QByteArray& name, const QList<QByteArray>& encodings)
{
    QString text;
    for (const QByteArray& encoding : encodings) {
        QStringDecoder decoder(encoding.constData(), DecodeFlags);
        if (!decoder.isValid()) {
            continue; // not an encoding this system knows
        }
        text = decoder.decode(name);
        if (!decoder.hasError()) {
            break;
        }
    }
    return text.isNull() ? QString::fromUtf8(name) : text;
}

} // namespace

QString decodeName(const QByteArray& name, const QList<QByteArray>& encodings)
{
    const QString text = decodedUtf8(name);
    return text.isNull() ? decodedOtherwise(name, encodings) : text;
}

QString decodeName(const QByteArray& name)
{
    QString text = decodedUtf8(name);
    if (!text.isNull()) {
        return text;
    }
    // Looked up again only when the environment changes.
    thread_local QByteArray from;
    thread_local QList<QByteArray> encodings;
    const QByteArray listed = qgetenv("G_FILENAME_ENCODING");
    const QByteArray charset = ::nl_langinfo(CODESET);
    const QByteArray key = listed + '\n' + charset;
    if (encodings.isEmpty() || key != from) {
        from = key;
        encodings = fallbackEncodings(listed, charset);
    }
    return decodedOtherwise(name, encodings);
}

QString visibleText(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == 0x2028 || u == 0x2029) {
            c = QChar(0x2424); // symbol for newline: the name stays on one line
        } else if (u < 0x20) {
            c = QChar(0x2400 + u); // the control pictures: ␀ to ␟
        } else if (u == 0x7f) {
            c = QChar(0x2421); // ␡
        } else if (u >= 0x80 && u < 0xa0) {
            c = QChar(QChar::ReplacementCharacter); // no picture for these
        }
    }
    return text;
}

QString displayName(const QByteArray& name)
{
    return isPlainAscii(name) ? QString::fromLatin1(name) : visibleText(decodeName(name));
}

namespace {

QCollator collatorFor(const QLocale& locale)
{
    // The C locale would compare code units; the root order of the Unicode collation (the
    // English one) is what most languages share.
    QCollator collator(locale.language() == QLocale::C ? QLocale(QLocale::English) : locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    return collator;
}

// Made once: making a collator loads its language's rules.
QCollator& collator()
{
    thread_local QCollator made = collatorFor(QLocale().collation()); // LC_COLLATE
    return made;
}

} // namespace

void sortAs(const QLocale& locale)
{
    collator() = collatorFor(locale);
}

QStringList shownNames(const std::vector<QByteArray>& names)
{
    QStringList shown;
    shown.reserve(static_cast<qsizetype>(names.size()));
    for (const QByteArray& name : names) {
        shown.push_back(displayName(name));
    }
    return shown;
}

QStringList sortForList(std::vector<QByteArray>& names, bool shown)
{
    // Each name decoded and given its sort key once; the sort then compares the keys' bytes.
    const size_t n = names.size();
    std::vector<QString> decoded(n);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(n);
    const QCollator& order = collator();
    for (size_t i = 0; i < n; ++i) {
        decoded[i] = displayName(names[i]);
        keys.push_back(order.sortKey(decoded[i]));
    }
    std::vector<size_t> sequence(n);
    std::iota(sequence.begin(), sequence.end(), size_t(0));
    std::sort(sequence.begin(), sequence.end(), [&](size_t a, size_t b) {
        const int c = keys[a].compare(keys[b]);
        return c != 0 ? c < 0 : names[a] < names[b];
    });
    const size_t kept = std::min(n, MaxEntries);
    std::vector<QByteArray> sorted;
    sorted.reserve(kept);
    QStringList texts;
    if (shown) {
        texts.reserve(static_cast<qsizetype>(kept));
    }
    for (size_t k = 0; k < kept; ++k) {
        const size_t i = sequence[k];
        sorted.push_back(std::move(names[i]));
        if (shown) {
            texts.push_back(std::move(decoded[i]));
        }
    }
    names = std::move(sorted);
    return texts;
}

} // namespace browser
