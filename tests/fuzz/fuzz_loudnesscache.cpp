// libFuzzer target: the loudness cache file holding any bytes, as a damaged or hostile cache
// would. What the cache reads of it, it reads alone; a figure stored then is found again by a
// cache that reads the file anew, and the file it writes holds only well-formed lines.
#include "fuzzcheck.h"
#include "loudnesscache.h"

#include <QByteArray>
#include <QFile>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

void check(bool ok, const char* fault)
{
    fuzzCheck(ok, "fuzz_loudnesscache", fault);
}

const QString& cachePath()
{
    static const QString path =
        QString::fromLocal8Bit(fuzzFolder("fuzz_loudnesscache")) + QStringLiteral("/loudness");
    return path;
}

// A key that the input's own first line may hold.
QByteArray keyIn(const QByteArray& bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    return lines.size() > 1 ? lines[1].left(64) : QByteArray(64, 'a');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        QFile file(cachePath());
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the cache");
        check(file.write(bytes) == bytes.size(), "cannot write the cache");
    }
    const QByteArray stored(64, 'f');
    const LoudnessCache::Entry entry{-18.25, -1.5};
    {
        LoudnessCache cache(cachePath());
        if (const std::optional<LoudnessCache::Entry> found = cache.find(keyIn(bytes))) {
            check(!std::isnan(found->lufs) && !std::isnan(found->peakDb), "a figure that is NaN");
            check(found->lufs <= 100 && found->peakDb <= 100, "a figure out of range");
        }
        check(cache.store(stored, entry), "the figures not stored");
    }
    LoudnessCache again(cachePath());
    check(again.find(stored) == entry, "a stored figure not found again");
    QFile file(cachePath());
    check(file.open(QIODevice::ReadOnly), "cannot read the cache back");
    const QList<QByteArray> lines = file.readAll().split('\n');
    check(lines.size() >= 3 && lines.size() <= LoudnessCache::MaxEntries + 2 &&
              lines.back().isEmpty(),
          "the cache written with too many or too few lines");
    for (qsizetype i = 1; i + 1 < lines.size(); ++i)
        check(lines[i].count(' ') == 2 && lines[i].indexOf(' ') == 64, "a line written ill-formed");
    return 0;
}
