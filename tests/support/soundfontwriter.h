#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// A small SoundFont file: RIFF "sfbk" with an INFO list (version 2.1, a name), a sample list
// of `sampleBytes` bytes of silence and a preset list whose body is `presetList` (as
// presetListBody writes it).
QByteArray soundFontFile(const QByteArray& presetList, int sampleBytes = 1024);

// `file`, a whole SoundFont, with `bytes` more in its INFO list: comment chunks of up to 64 kB.
QByteArray withLargeInfo(const QByteArray& file, int64_t bytes);

// A SoundFont damaged in a way that keeps it from loading: `bytes`, then zeros up to `size`
// (left as a hole in the file on disk, so that a file of gigabytes takes no disk).
struct DamagedSoundFont
{
    QByteArray bytes;
    int64_t size = 0;
};
// The damages damageSoundFont knows: cut short after 12 or 100 bytes, 1 or 5 MB ("cut 1M"; a
// smaller file is cut one byte short); a size that points far past the end in the RIFF header
// or the sdta or pdta list ("RIFF size"); the preset list zeroed or random ("zero pdta"); the
// RIFF header and then zeros up to 64 MB or 8 GB ("zeros 8G"), also with a RIFF size that
// matches ("sized zeros 64M").
QList<QByteArray> soundFontDamages();
DamagedSoundFont damageSoundFont(QByteArray file, const QByteArray& damage);
bool writeSoundFont(const QString& path, const DamagedSoundFont& file);
