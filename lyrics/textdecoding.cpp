#include "textdecoding.h"

#include <QStringDecoder>

#include <memory>
#include <uchardet.h>

namespace {

const QByteArray Utf8 = QByteArrayLiteral("UTF-8");
const QByteArray Windows1252 = QByteArrayLiteral("WINDOWS-1252");

bool isUtf8(std::string_view bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return !decoder.hasError();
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
    // One text after another, each ended by a line break, so words stay apart as in a file.
    // A few kB settle the question and the rest only costs time at the track's start.
    size_t fed = 0;
    for (const std::string_view text : texts) {
        if (fed >= DetectBytes ||
            uchardet_handle_data(detector.get(), text.data(), text.size()) != 0 ||
            uchardet_handle_data(detector.get(), "\n", 1) != 0)
            break;
        fed += text.size() + 1;
    }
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
