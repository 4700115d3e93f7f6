/*
 * Walks a SoundFont's RIFF structure from the first byte to the last, comparing each size with
 * what is left of its parent before stepping over it. read() pulls pieces through the caller's
 * Reader into segments while one position moves through the three lists. The INFO and pdta bodies,
 * held in memory, go to infoFault or presetListFault, which return a text for the first fault
 * found, and that ends the read. presetList() later finds its bytes again by offset.
 */
#include "soundfontheaders.h"

#include <algorithm>
#include <array>

namespace {

// Going through uint8_t keeps bytes from 0x80 up from being sign-extended. The result is never
// negative and has room for offsets to be added: FF FF FF FF gives 4294967295, not -1.
int64_t le32(const char* p)
{
    return int64_t(uint8_t(p[0])) | int64_t(uint8_t(p[1])) << 8 | int64_t(uint8_t(p[2])) << 16 |
           int64_t(uint8_t(p[3])) << 24;
}

QString idText(const QByteArray& id)
{
    QString text;
    for (char c : id)
        text += c >= 0x20 && c < 0x7F ? QChar(c) : QChar('?');
    return text;
}

constexpr std::array InfoIds = {"ifil", "isng", "INAM", "irom", "iver", "ICRD",
                                "IENG", "IPRD", "ICOP", "ICMT", "ISFT"};

struct PresetChunk
{
    const char* id;
    int record;
};
// presetListFault walks this table in step with the file, so the order here is the order demanded.
constexpr PresetChunk PresetChunks[] = {{"phdr", 38}, {"pbag", 4},  {"pmod", 10},
                                        {"pgen", 4},  {"inst", 22}, {"ibag", 4},
                                        {"imod", 10}, {"igen", 4},  {"shdr", 46}};

// What is wrong with the body of the INFO list; none when nothing.
std::optional<QString> infoFault(const QByteArray& body)
{
    const char* p = body.constData();
    const int64_t n = body.size();
    int64_t at = 0;
    while (at + 8 <= n) {
        const QByteArray id(p + at, 4);
        if (std::none_of(InfoIds.begin(), InfoIds.end(),
                         [&](const char* known) { return id == known; }))
            return QStringLiteral("an unknown chunk \"%1\" in INFO").arg(idText(id));
        const int64_t chunk = le32(p + at + 4);
        if (chunk > n - at - 8)
            return QStringLiteral("a damaged INFO list");
        // Moves by at least 8 even for an empty chunk, so the loop ends.
        at += 8 + chunk;
    }
    if (at != n)
        return QStringLiteral("a damaged INFO list");
    return std::nullopt;
}

// What is wrong with the body of the preset list: its nine sub-chunks in order, whole
// records, at least one preset and the terminal one; none when nothing.
std::optional<QString> presetListFault(const QByteArray& body)
{
    const char* p = body.constData();
    const int64_t n = body.size();
    int64_t at = 0;
    for (const PresetChunk& c : PresetChunks) {
        // -1 means no room for a header; tested first below, it keeps the id from being read past
        // the end.
        const int64_t chunk = at + 8 <= n ? le32(p + at + 4) : -1;
        // Only phdr matches, and its two records make at least 76 bytes; the other eight chunks
        // may be empty.
        const int minimum = c.id[0] == 'p' && c.id[1] == 'h' ? 2 : 0;
        if (chunk < 0 || QByteArray(p + at, 4) != c.id || chunk > n - at - 8 ||
            chunk % c.record != 0 || chunk / c.record < minimum)
            return QStringLiteral("a damaged preset list");
        at += 8 + chunk;
    }
    if (at != n)
        return QStringLiteral("a damaged pdta list");
    return std::nullopt;
}

} // namespace

std::optional<SoundFontHeaders> SoundFontHeaders::read(int64_t size, const Reader& reader,
                                                       QString* why)
{
    SoundFontHeaders h;
    bool unreadable = false;
    // Copies `length` bytes at `at` into the segments; null when they cannot be read.
    auto take = [&](int64_t at, int64_t length) -> const QByteArray* {
        Segment seg{at, QByteArray(qsizetype(length), Qt::Uninitialized)};
        if (!reader(seg.bytes.data(), length, at)) {
            unreadable = true;
            return nullptr;
        }
        // The pointer returned holds only until the next take(), since a growing vector moves its
        // segments; callers copy the sizes out before that.
        h.segments.push_back(std::move(seg));
        return &h.segments.back().bytes;
    };
    auto fail = [&](const QString& text) -> std::optional<SoundFontHeaders> {
        // A failed read replaces the caller's text, because the null from take() otherwise looks
        // like a fault in the structure.
        if (why)
            *why = unreadable ? QStringLiteral("cannot be read") : text;
        return std::nullopt;
    };

    const QByteArray* riff = size >= 12 ? take(0, 12) : nullptr;
    if (!riff || !riff->startsWith("RIFF") || riff->mid(8, 4) != "sfbk")
        return fail({});
    // The size field leaves out its own 8-byte header: a file of 1000 bytes must say 992.
    if (const int64_t end = 8 + le32(riff->constData() + 4); end != size)
        return fail(end > size ? QStringLiteral("cut short at %1 of %2 bytes").arg(size).arg(end)
                               : QStringLiteral("%1 bytes after its end").arg(size - end));

    int64_t pos = 12;
    for (const char* list : {"INFO", "sdta", "pdta"}) {
        const QByteArray* head = pos + 12 <= size ? take(pos, 12) : nullptr;
        if (!head || !head->startsWith("LIST") || head->mid(8, 4) != list)
            return fail(QStringLiteral("no %1 list at byte %2").arg(list).arg(pos));
        const int64_t length = le32(head->constData() + 4);
        // The length counts the 4-byte list identifier, already taken with the header, so 4 means
        // an empty body.
        if (length < 4 || length > size - pos - 8)
            return fail(QStringLiteral("the %1 list runs past the end").arg(list));
        const int64_t body = pos + 12, end = pos + 8 + length;
        if (list[0] == 's') {
            // "smpl", then "sm24" (24-bit SoundFonts): their headers, not the samples.
            int chunks = 0;
            for (int64_t sub = body; sub < end; ++chunks) {
                const QByteArray* subHead = sub + 8 <= end ? take(sub, 8) : nullptr;
                if (!subHead || chunks > 1 || subHead->left(4) != (chunks ? "sm24" : "smpl"))
                    return fail(QStringLiteral("a damaged sample list"));
                const int64_t n = le32(subHead->constData() + 4);
                if (n > end - sub - 8)
                    return fail(QStringLiteral("the samples run past the end"));
                if (chunks == 0)
                    h.samplesAt = sub + 8;
                // With an sm24 chunk the range from samplesAt also spans that chunk's 8-byte
                // header. An empty sample list leaves both ends at 0.
                h.samplesEnd = sub + 8 + n;
                sub += 8 + n;
            }
        } else {
            // Tested before take(), which allocates the whole length at once.
            if (length - 4 > ListLimit)
                return fail(QStringLiteral("the %1 list is too large (%2 bytes)")
                                .arg(list)
                                .arg(length - 4));
            const QByteArray* bytes = take(body, length - 4);
            if (!bytes)
                return fail({});
            if (list[0] == 'p')
                h.presetListAt = pos;
            if (const std::optional<QString> fault =
                    list[0] == 'I' ? infoFault(*bytes) : presetListFault(*bytes))
                return fail(*fault);
        }
        // RIFF pads an odd-sized list with one byte that its length leaves out: INFO at 12 with
        // length 101 ends at 121, and sdta starts at 122.
        pos = end + (list[0] == 'p' ? 0 : length & 1);
    }
    if (pos != size)
        return fail(QStringLiteral("data after the preset list"));
    return h;
}

QByteArray SoundFontHeaders::presetList() const
{
    for (const Segment& seg : segments)
        if (seg.offset == presetListAt + 12)
            return seg.bytes;
    return {};
}
