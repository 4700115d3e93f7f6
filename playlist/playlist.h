#pragma once

#include "filemodel.h"

#include <QByteArray>

#include <random>
#include <vector>

class DirListBox;
class Rnd;

// The play list: the tracks found by the last scan, with one played flag each.
// Each table reserves its full capacity once, at construction, so a scan never reallocates;
// it holds exactly the entries the last scan put in it (its size is the matching count), and
// the next scan drops them before it fills the table again. Pages of a reserved block that no
// entry has reached yet are never touched, so a small folder costs little memory.
class PlayList
{
public:
    static constexpr int FolderCapacity = 1001;
    static constexpr int TrackCapacity = 20001;

    PlayList();

    std::vector<QByteArray> Folders; // subfolders captured by the last scan
    qint16 FolderCount = 0;
    std::vector<QByteArray> TrackFolders; // a track's folder, ending in "/"
    std::vector<QByteArray> TrackNames;   // a track's file name, without folder
    std::vector<qint16> TrackPlayed;      // 0 unplayed, -1 played since the last scan
    qint16 TrackCount = 0;

    // Rebuilds the list from the immediate subfolders of the folder that dirList shows, in the
    // list's order, reading each one's tracks as the file list lists them; the folder list
    // then shows the last folder read (and the file list, linked to it, its tracks). Beyond
    // the capacities, each scan takes its own random choice, and says in the diagnostics how
    // much it left out: FolderCapacity of the subfolders, each as likely; then TrackCapacity
    // of their tracks, each folder's share in proportion to its tracks (a share of 2.4 gives
    // 2 or 3 tracks).
    void Initialise(DirListBox& dirList);

    // Draws an unplayed track at random, marks it played and returns its index;
    // -1 when the list is empty. When every track has been played, a new round
    // begins: every flag is cleared, and the track chosen last is not the first
    // of the new round (unless it is the only one).
    qint16 Choose(Rnd& rnd);
    // Draws the track that the next Choose returns, now, so that it can be made ready while
    // another plays (the draw Choose would make then, marked played when it is chosen); the one
    // reserved already, if any. A scan drops it.
    qint16 Reserve(Rnd& rnd);
    // The last Choose began a round: the first choice after a scan, or the first after every
    // track had been played.
    bool beganRound() const { return m_beganRound; }

    QByteArray TrackPath(qint16 k) const { return TrackFolders[k] + TrackNames[k]; }

    // The reading of a scan's folders, which tells each folder's tracks as it reads them
    // (modelReset); for tests.
    const FileModel& folderRead() const { return m_tracks; }

    // Draws taken by Choose since construction; for measurements.
    quint64 draws() const { return m_draws; }

private:
    void chooseFolders(DirListBox& dirList);
    void keepShares(int found, qint16 whole);
    // `k` of the indices 0 to n - 1 at random, in increasing order.
    const std::vector<qint16>& pick(int k, int n);
    qint16 draw(Rnd& rnd, bool* newRound);
    void take(qint16 a, bool newRound);

    // Reads the folders' tracks without a view: nothing is drawn or laid out for the
    // folders that a scan passes through.
    FileModel m_tracks;
    std::vector<qint16> m_found; // tracks found in each folder by the scan
    std::vector<qint16> m_picked;
    std::mt19937 m_choice{std::random_device{}()};
    qint16 m_last = -1;
    bool m_beganRound = false;
    quint64 m_draws = 0;
    // The track drawn ahead by Reserve, with what its draw told: counted once it is chosen.
    qint16 m_reserved = -1;
    bool m_reservedNewRound = false;
    quint64 m_reservedDraws = 0;
};
