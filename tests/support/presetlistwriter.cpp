/*
 * Fills nine record tables side by side, then joins them, each behind a four-letter identifier and
 * a 32-bit little-endian size. Records link to each other by index, so running counts of zones and
 * generators give the preset side its links, and a terminal record closes each table. A damage
 * name alters one value or step on the way; an unknown one changes nothing.
 */
#include "presetlistwriter.h"

#include <QList>

#include <utility>

QByteArray presetListBody(int presets, int instruments, int samples, const QByteArray& damage)
{
    auto le16 = [](QByteArray& b, int v) {
        b.append(char(v & 0xFF));
        b.append(char((v >> 8) & 0xFF));
    };
    auto name = [](QByteArray& b, const QByteArray& n) {
        b.append(n.leftJustified(20, '\0', true));
    };
    QByteArray phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    int bags = 0, gens = 0;
    for (int p = 0; p < presets; ++p) {
        name(phdr, "preset " + QByteArray::number(p));
        le16(phdr, p);                                         // program
        le16(phdr, p % 2 ? 8 : 0);                             // bank
        // Each preset takes two bags, so preset 2 would start at bag 4; this damage needs at least
        // three presets.
        le16(phdr, damage == "bag back" && p == 2 ? 0 : bags); // first bag
        phdr.append(12, '\0');
        for (int z = 0; z < 2; ++z, ++bags) {
            le16(pbag, damage == "first gen" && bags == 0 ? 1 : gens);
            le16(pbag, 0);
            if (z == 0) {
                le16(pgen, 48); // initial attenuation
                le16(pgen, 10);
            } else {
                le16(pgen, 41); // instrument
                // The count itself is the first index out of range. The remainder needs at least
                // one instrument.
                le16(pgen, damage == "instrument" && p == 1 ? instruments : p % instruments);
            }
            ++gens;
        }
    }
    name(phdr, "EOP");
    le16(phdr, 0);
    le16(phdr, 0);
    // Three presets make bags 0 to 5 and the terminal bag 6, so 7 points past the table.
    le16(phdr, damage == "terminal" ? bags + 1 : bags);
    phdr.append(12, '\0');
    le16(pbag, gens);
    le16(pbag, 0);
    pgen.append(4, '\0');
    pmod.append(10, '\0');
    for (int i = 0; i < instruments; ++i) {
        name(inst, "instrument " + QByteArray::number(i));
        le16(inst, i);
        le16(ibag, i);
        le16(ibag, 0);
        le16(igen, 53); // sample
        le16(igen, damage == "sample" && i == 0 ? samples : i % samples);
    }
    name(inst, "EOI");
    le16(inst, instruments);
    le16(ibag, instruments);
    le16(ibag, 0);
    igen.append(4, '\0');
    imod.append(10, '\0');
    for (int k = 0; k <= samples; ++k) {
        name(shdr, k < samples ? "sample " + QByteArray::number(k) : QByteArray("EOS"));
        shdr.append(26, char(k));
    }
    QByteArray body;
    QList<std::pair<const char*, QByteArray*>> chunks = {
        {"phdr", &phdr}, {"pbag", &pbag}, {"pmod", &pmod}, {"pgen", &pgen}, {"inst", &inst},
        {"ibag", &ibag}, {"imod", &imod}, {"igen", &igen}, {"shdr", &shdr}};
    if (damage == "order")
        std::swap(chunks[1], chunks[2]);
    for (const auto& [id, bytes] : chunks) {
        body.append(id, 4);
        // Size and bytes shrink together, so the next chunk is still found: for three presets 28
        // becomes 26, no multiple of the 4-byte record.
        const int size = int(bytes->size()) - (damage == "cut" && bytes == &pgen ? 2 : 0);
        for (int i = 0; i < 4; ++i)
            body.append(char((size >> (8 * i)) & 0xFF));
        body.append(bytes->left(size));
    }
    if (damage == "trailing")
        body.append("junk");
    return body;
}
