#include "singermemory.h"

#include "mmc.h"

#include <QSettings>

#include <algorithm>

namespace {

// A kept value, or `fallback` when there is none or it is no number.
int keptValue(const QSettings& settings, const QString& key, int fallback, int min, int max)
{
    bool ok = false;
    const int value = settings.value(key).toString().trimmed().toInt(&ok);
    return ok ? std::clamp(value, min, max) : fallback;
}

} // namespace

SingerMemory::SingerMemory(Mmc& mmc, QSettings* settings, QObject* parent)
    : QObject(parent), m_mmc(mmc), m_settings(settings)
{
    // Before the track's first note: the song comes in its kept key.
    connect(&mmc, &Mmc::trackRead, this, &SingerMemory::recall);
    connect(&mmc, &Mmc::keyTempoChanged, this, &SingerMemory::keep);
}

QString SingerMemory::group() const
{
    const QByteArray digest = m_mmc.contentDigest();
    if (digest.isEmpty())
        return {};
    return QStringLiteral("songs/") + QString::fromLatin1(digest.toHex());
}

void SingerMemory::recall()
{
    int key = 0;
    int tempo = 100;
    // A song's file is hashed only once some song is kept.
    const bool anyKept = m_settings && m_settings->childGroups().contains(QStringLiteral("songs"));
    const QString song = anyKept ? group() : QString();
    if (!song.isEmpty()) {
        key = keptValue(*m_settings, song + QStringLiteral("/key"), 0, Mmc::MinKey, Mmc::MaxKey);
        tempo = keptValue(*m_settings, song + QStringLiteral("/tempo"), 100, Mmc::MinTempo,
                          Mmc::MaxTempo);
    }
    m_recalling = true;
    m_mmc.setKey(key);
    m_mmc.setTempo(tempo);
    m_recalling = false;
}

void SingerMemory::keep()
{
    const QString song = group();
    if (m_recalling || !m_settings || song.isEmpty())
        return;
    if (m_mmc.key() == 0 && m_mmc.tempo() == 100) {
        m_settings->remove(song);
        return;
    }
    m_settings->setValue(song + QStringLiteral("/key"), m_mmc.key());
    m_settings->setValue(song + QStringLiteral("/tempo"), m_mmc.tempo());
}
