#pragma once

#include "frmmain.h"
#include "midiwriter.h"
#include "mmc.h"
#include "playlist.h"

#include <QByteArray>
#include <QList>
#include <QSet>

#include <memory>

// The whole program on a real folder tree: the window, its real lists, the real device on the
// manual clock. Time runs only when a test plays it; every track the device is given is noted.
class Jukebox
{
public:
    struct Choice
    {
        QByteArray path;
        bool played = false; // the device was playing it right after it was chosen
        // Counts rounds as a listener meets them: each Start begins one, and so does the
        // choice after every track of the list has come in the round.
        int round = 0;
        bool beganRound = false; // the play list's own word that this choice began a round
    };

    Jukebox() : Jukebox(FrmMainOptions::manualClock()) {}
    explicit Jukebox(const FrmMainOptions& options);

    FrmMain& window() { return *m_frm; }
    Mmc& device() { return *m_frm->MMC; }
    PlayList& playList() { return m_frm->playList; }
    void click(qint16 index);
    bool running() const; // tracks are playing one after another

    // Renders `ms` of time in 10 ms steps, noting each track chosen on the way.
    void play(int ms);
    // Plays until `count` more tracks have been chosen, or `limitMs` of time has passed.
    // Returns the time that it took.
    int playUntilChosen(int count, int limitMs);

    QList<Choice> choices;

private:
    // Notes the track chosen by the transport's action `index`, if it chose one; runs after
    // each action.
    void note(qint16 index);

    std::unique_ptr<FrmMain> m_frm;
    quint64 m_draws = 0;
    int m_round = 0;
    QSet<QByteArray> m_inRound; // the tracks chosen in the round so far
};
