#pragma once

#include <QByteArray>

#include <vector>

class DirListBox;
class FileListBox;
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

    // Rebuilds the list from the immediate subfolders of the folder that dirList shows,
    // reading each one through the file list. Takes the first FolderCapacity subfolders
    // and the first TrackCapacity tracks, in the lists' order.
    void Initialise(DirListBox& dirList, FileListBox& filList);

    // Draws an unplayed track at random, marks it played and returns its index;
    // -1 when the list is empty. When every track has been played, a new round
    // begins: every flag is cleared, and the track chosen last is not the first
    // of the new round (unless it is the only one).
    qint16 Choose(Rnd& rnd);
    // The last Choose began a round: the first choice after a scan, or the first after every
    // track had been played.
    bool beganRound() const { return m_beganRound; }

    QByteArray TrackPath(qint16 k) const { return TrackFolders[k] + TrackNames[k]; }

    // Draws taken by Choose since construction; for measurements.
    quint64 draws() const { return m_draws; }

private:
    qint16 m_last = -1;
    bool m_beganRound = false;
    quint64 m_draws = 0;
};
