#include "jukebox.h"

Jukebox::Jukebox(const FrmMainOptions& options) : m_frm(std::make_unique<FrmMain>(options))
{
    m_frm->Load();
    m_frm->show();
    m_frm->MMC->waitUntilReady(60000);
    // Tracks are chosen only by the transport's actions: by clicks and by the Next that a
    // status report performs.
    QObject::connect(&m_frm->transport(), &Transport::actionDone, m_frm.get(), [this] { note(); });
}

void Jukebox::click(qint16 index)
{
    m_frm->Cmd_Click(index);
}

bool Jukebox::running() const
{
    return m_frm->transport().running();
}

int Jukebox::playedFlags() const
{
    const PlayList& list = m_frm->playList;
    int n = 0;
    for (qint16 k = 0; k < list.TrackCount; ++k)
        n += list.TrackPlayed[size_t(k)] != 0;
    return n;
}

void Jukebox::note()
{
    // A choice marks one more track; a new round or a new scan starts the count again.
    const int flags = playedFlags();
    const qint16 count = m_frm->playList.TrackCount;
    if (flags != m_flags || count != m_count) {
        if (flags <= m_flags || count != m_count)
            ++m_round;
        if (flags > 0)
            choices.push_back({device().FileName(), device().Mode() == Mmc::ModePlaying, m_round});
        m_flags = flags;
        m_count = count;
    }
}

void Jukebox::play(int ms)
{
    const int step = device().sampleRate() / 100;
    for (int t = 0; t < ms; t += 10)
        device().advance(step);
}

int Jukebox::playUntilChosen(int count, int limitMs)
{
    const qsizetype target = choices.size() + count;
    int t = 0;
    while (choices.size() < target && t < limitMs) {
        play(10);
        t += 10;
    }
    return t;
}
