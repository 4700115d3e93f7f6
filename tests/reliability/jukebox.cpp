#include "jukebox.h"

Jukebox::Jukebox(const FrmMainOptions& options) : m_frm(std::make_unique<FrmMain>(options))
{
    m_frm->Load();
    m_frm->show();
    m_frm->MMC->waitUntilReady(60000);
    // Tracks are chosen only by the transport's actions: by clicks and by the Next that a
    // status report performs.
    QObject::connect(&m_frm->transport(), &Transport::actionDone, m_frm.get(),
                     [this](qint16 index) { note(index); });
}

void Jukebox::click(qint16 index)
{
    m_frm->Cmd_Click(index);
}

bool Jukebox::running() const
{
    return m_frm->transport().running();
}

void Jukebox::note(qint16 index)
{
    // Every choice takes at least one draw; an action that drew nothing chose nothing. The
    // played flags cannot tell: after Stop at a round's first track, Start's rescan and choice
    // leave one flag set, as before.
    const quint64 draws = m_frm->playList.draws();
    if (draws == m_draws)
        return;
    m_draws = draws;
    // The rounds are counted from what the listener sees, not from the play list's flags, so
    // that a track coming twice before all have come stays within one round.
    if (index == Transport::Start || m_inRound.size() >= m_frm->playList.TrackCount) {
        ++m_round;
        m_inRound.clear();
    }
    const QByteArray path = device().FileName();
    m_inRound.insert(path);
    choices.push_back(
        {path, device().Mode() == Mmc::ModePlaying, m_round, m_frm->playList.beganRound()});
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
