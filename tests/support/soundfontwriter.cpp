/*
 * Builds a small RIFF file in memory from nested chunks, innermost first, so that each size is
 * known when its header is written. Later edits look up a top-level list by its id and patch the
 * little-endian sizes in place. A damaged file is a byte array plus a total size: damageSoundFont
 * fills in both, and writeSoundFont writes the bytes and stretches the file to that size.
 */
#include "soundfontwriter.h"

#include <QFile>

#include <algorithm>
#include <random>

namespace {

void le32(QByteArray& b, int64_t v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

void setLe32(QByteArray& b, qsizetype at, int64_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// The result is 64 bits wide so that a size with its top bit set stays positive: 0xFFFFFFF0 reads
// as 4294967280.
int64_t getLe32(const QByteArray& b, qsizetype at)
{
    int64_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= int64_t(uint8_t(b[at + i])) << (8 * i);
    return v;
}

QByteArray chunk(const char* id, const QByteArray& body)
{
    QByteArray c(id, 4);
    le32(c, body.size());
    return c + body;
}

QByteArray list(const char* id, const QByteArray& body)
{
    return chunk("LIST", QByteArray(id, 4) + body);
}

// Where the top-level list `id` starts (its "LIST"); -1 when the file has none.
qsizetype findList(const QByteArray& file, const char* id)
{
    // The first chunk follows the 12 bytes of "RIFF", size and form type. The bound keeps the size
    // and the id at pos + 8 readable.
    for (qsizetype pos = 12; pos + 12 <= file.size();) {
        if (file.mid(pos + 8, 4) == id)
            return pos;
        const int64_t length = getLe32(file, pos + 4);
        // An odd body is followed by one pad byte: length 5 moves on by 8 + 5 + 1 = 14.
        pos += 8 + length + (length & 1);
    }
    return -1;
}

} // namespace

QByteArray soundFontFile(const QByteArray& presetList, int sampleBytes)
{
    QByteArray version;
    version.append("\x02\x00\x01\x00", 4);
    const QByteArray info = chunk("ifil", version) + chunk("INAM", QByteArray("Test font\0", 10));
    const QByteArray body = list("INFO", info) +
                            list("sdta", chunk("smpl", QByteArray(sampleBytes, '\0'))) +
                            list("pdta", presetList);
    return chunk("RIFF", "sfbk" + body);
}

QByteArray withLargeInfo(const QByteArray& file, int64_t bytes)
{
    const qsizetype info = findList(file, "INFO");
    if (info < 0)
        return file;
    QByteArray more;
    while (more.size() < bytes) {
        // Each chunk costs 8 bytes of header, and its body is kept even so that it needs no
        // padding. For 100000 bytes the chunks take 65544 and 34456. The floor of 2 keeps the loop
        // moving when fewer than 10 bytes remain, so the result can then run slightly over.
        const int64_t n = std::min<int64_t>(65536, bytes - more.size() - 8) & ~int64_t(1);
        more += chunk("ICMT", QByteArray(qsizetype(std::max<int64_t>(n, 2)), 'c'));
    }
    QByteArray out = file;
    // The end comes from the old size, before the insertion; the lists behind INFO just move
    // along. Both enclosing sizes, INFO's and RIFF's, must then grow.
    const qsizetype end = info + 8 + getLe32(file, info + 4);
    out.insert(end, more);
    setLe32(out, info + 4, getLe32(file, info + 4) + more.size());
    setLe32(out, 4, out.size() - 8);
    return out;
}

QList<QByteArray> soundFontDamages()
{
    return {"cut 12",    "cut 100",   "cut 1M",      "cut 5M",    "RIFF size", "sdta size",
            "pdta size", "zero pdta", "random pdta", "zeros 64M", "zeros 8G",  "sized zeros 64M"};
}

DamagedSoundFont damageSoundFont(QByteArray file, const QByteArray& damage)
{
    DamagedSoundFont d;
    const QList<QByteArray> words = damage.split(' ');
    const QByteArray& last = words.last();
    // "1M" gives 1048576. A last word that is no number, such as "size", gives 0, which those
    // branches do not use.
    const int64_t amount = last.endsWith('G')   ? last.chopped(1).toLongLong() << 30
                           : last.endsWith('M') ? last.chopped(1).toLongLong() << 20
                                                : last.toLongLong();
    if (words[0] == "cut") {
        // At least one byte goes, even when the file is shorter than the amount.
        d.bytes = file.left(qsizetype(std::min<int64_t>(amount, file.size() - 1)));
    } else if (words.contains("zeros")) {
        d.bytes = file.left(12);
        if (words[0] == "sized")
            setLe32(d.bytes, 4, amount - 8);
        d.size = amount;
    } else if (damage.endsWith(" size")) {
        const qsizetype at = words[0] == "RIFF" ? 0 : findList(file, words[0].constData());
        if (at >= 0)
            setLe32(file, at + 4, 0xFFFFFFF0);
        d.bytes = file;
    } else if (damage.endsWith(" pdta")) {
        const qsizetype at = findList(file, "pdta");
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 random(20261225);
        // Skips "LIST", the size and the id, so the list is still found and only its contents are
        // spoilt. Without a pdta list nothing changes.
        for (qsizetype i = at >= 0 ? at + 12 : file.size(); i < file.size(); ++i)
            file[i] = words[0] == "zero" ? '\0' : char(random());
        d.bytes = file;
    }
    // Damages that add no zeros left the size at 0; it becomes that of the bytes.
    d.size = std::max<int64_t>(d.size, d.bytes.size());
    return d;
}

bool writeSoundFont(const QString& path, const DamagedSoundFont& file)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(file.bytes) == file.bytes.size() &&
           f.resize(std::max<int64_t>(file.size, file.bytes.size()));
}
