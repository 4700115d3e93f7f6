#pragma once

#include <QObject>

class Mmc;
class QSettings;

// The key and tempo a singer chose for each song, kept in the settings under the digest of the
// song's file ("songs/<BLAKE2b-256>/key" and ".../tempo"): a song moved or renamed keeps them, an
// edited one starts afresh. A song with nothing kept plays at key 0 and 100 %; a kept value out
// of range is clamped, one that is no number is ignored. Whatever changes the key or the tempo
// (the Lyrics window, the media controls) is kept; back at 0 and 100 % the song is forgotten.
class SingerMemory : public QObject
{
    Q_OBJECT
public:
    // `settings` may be null: each song then starts at key 0 and 100 %, and nothing is kept.
    SingerMemory(Mmc& mmc, QSettings* settings, QObject* parent = nullptr);

private:
    void recall();
    void keep();
    QString group() const;

    Mmc& m_mmc;
    QSettings* m_settings;
    bool m_recalling = false;
};
