#include "playlist.h"

#include "dirlistbox.h"
#include "filelistbox.h"
#include "rnd.h"

#include <algorithm>
#include <cmath>

PlayList::PlayList()
{
    Folders.reserve(FolderCapacity);
    TrackFolders.reserve(TrackCapacity);
    TrackNames.reserve(TrackCapacity);
    TrackPlayed.reserve(TrackCapacity);
}

void PlayList::Initialise(DirListBox& dirList, FileListBox& filList)
{
    // Nothing of the previous list stays reachable; the capacity stays reserved.
    Folders.clear();
    TrackFolders.clear();
    TrackNames.clear();
    TrackPlayed.clear();
    TrackCount = 0;
    FolderCount = std::min<qint16>(dirList.ListCount(), FolderCapacity);
    if (FolderCount < 0) {
        FolderCount = 0;
    }
    // Capture every subfolder first: moving the folder list replaces its entries.
    for (qint16 i = 0; i < FolderCount; ++i) {
        Folders.push_back(dirList.List(i));
    }
    // The lists move through every subfolder within this call, where nothing draws them: their
    // rows show the last one when the scan ends, and none are built for those passed through.
    const RowHolder::Hold dirRows(dirList);
    const RowHolder::Hold filRows(filList);
    for (qint16 i = 0; i < FolderCount && TrackCount < TrackCapacity; ++i) {
        dirList.setPath(Folders[i]);
        const qint16 n = std::min<qint16>(filList.ListCount(), TrackCapacity - TrackCount);
        // One shared copy of the folder path for all of its tracks.
        const QByteArray folder = Folders[i] + '/';
        for (qint16 j = 0; j < n; ++j) {
            TrackFolders.push_back(folder);
            TrackNames.push_back(filList.List(j));
            TrackPlayed.push_back(0);
        }
        TrackCount = static_cast<qint16>(TrackCount + n);
    }
    m_last = -1;
}

qint16 PlayList::Choose(Rnd& rnd)
{
    if (TrackCount <= 0) {
        return -1;
    }
    const auto begin = TrackPlayed.begin();
    const auto end = begin + TrackCount;
    const bool newRound = std::find(begin, end, qint16(0)) == end;
    if (newRound) {
        std::fill(begin, end, qint16(0));
    }
    const float count = static_cast<float>(TrackCount);
    for (;;) {
        ++m_draws;
        // Single-precision product and truncation; r < 1 keeps it below TrackCount,
        // and the clamp guards against a generator that breaks that promise.
        auto a = static_cast<qint16>(std::floor(rnd.next() * count));
        a = std::clamp<qint16>(a, 0, static_cast<qint16>(TrackCount - 1));
        if (TrackPlayed[a] != 0) {
            continue;
        }
        if (newRound && a == m_last && TrackCount > 1) {
            continue;
        }
        TrackPlayed[a] = -1;
        m_beganRound = newRound || m_last < 0;
        m_last = a;
        return a;
    }
}
