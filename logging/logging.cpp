#include "logging.h"

Q_LOGGING_CATEGORY(lcSound, "quavorin.sound", QtWarningMsg)
Q_LOGGING_CATEGORY(lcFile, "quavorin.file", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBrowser, "quavorin.browser", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDesktop, "quavorin.desktop", QtWarningMsg)

namespace {

// The length of the UTF-8 sequence that starts with `lead`; 0 when none starts so.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// The character that `bytes` encode, when they are one well-formed UTF-8 sequence of a
// character that prints: the decoder refuses overlong forms, surrogates and code points
// past U+10FFFF; C1 controls are refused here, as terminals may act on them.
QString printableSequence(const char* bytes, int length)
{
    for (int k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80)
            return {};
    }
    QString s = QString::fromUtf8(bytes, length);
    if (s.isEmpty() || s.contains(QChar::ReplacementCharacter) || s.at(0).unicode() < 0xA0)
        return {};
    return s;
}

} // namespace

QString printablePath(const QByteArray& path)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(path.size());
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(path[i]);
        const int length = sequenceLength(c);
        if (length == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += QLatin1Char(char(c));
            ++i;
            continue;
        }
        if (length > 1 && i + length <= n) {
            const QString s = printableSequence(path.constData() + i, length);
            if (!s.isEmpty()) {
                out += s;
                i += length;
                continue;
            }
        }
        out += QLatin1String("\\x");
        out += QLatin1Char(hex[c >> 4]);
        out += QLatin1Char(hex[c & 15]);
        ++i;
    }
    return out;
}
