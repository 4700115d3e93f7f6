#include "playlist.h"

#include "dirlistbox.h"
#include "logging.h"
#include "rnd.h"

#include <algorithm>
#include <cmath>
#include <numeric>

PlayList::PlayList()
{
    Folders.reserve(FolderCapacity);
    TrackFolders.reserve(TrackCapacity);
    TrackNames.reserve(TrackCapacity);
    TrackPlayed.reserve(TrackCapacity);
    m_found.reserve(FolderCapacity);
}

const std::vector<qint16>& PlayList::pick(int k, int n)
{
    m_picked.resize(static_cast<size_t>(n));
    std::iota(m_picked.begin(), m_picked.end(), qint16(0));
    for (int i = 0; i < k; ++i) {
        std::uniform_int_distribution<int> from(i, n - 1);
        std::swap(m_picked[static_cast<size_t>(i)], m_picked[static_cast<size_t>(from(m_choice))]);
    }
    m_picked.resize(static_cast<size_t>(k));
    std::sort(m_picked.begin(), m_picked.end());
    return m_picked;
}

void PlayList::chooseFolders(DirListBox& dirList)
{
    // Captured before the scan moves the folder list, which replaces its entries.
    const int found = std::max<int>(0, dirList.ListCount());
    if (found <= FolderCapacity) {
        for (qint16 i = 0; i < found; ++i) {
            Folders.push_back(dirList.List(i));
        }
        return;
    }
    for (qint16 i : pick(FolderCapacity, found)) {
        Folders.push_back(dirList.List(i));
    }
    qCInfo(lcBrowser,
           "this scan took %d of %d subfolders, at random: %d left out (the play list "
           "holds %d)",
           FolderCapacity, found, found - FolderCapacity, FolderCapacity);
}

void PlayList::Initialise(DirListBox& dirList)
{
    // Nothing of the previous list stays reachable; the capacity stays reserved.
    m_reserved = -1;
    Folders.clear();
    TrackFolders.clear();
    TrackNames.clear();
    TrackPlayed.clear();
    m_found.clear();
    TrackCount = 0;
    chooseFolders(dirList);
    FolderCount = static_cast<qint16>(Folders.size());
    // The folders' tracks go into the tables while they fit; those of the rest are counted.
    int found = 0;
    qint16 whole = 0; // the folders at the start whose tracks are all in the tables
    for (qint16 i = 0; i < FolderCount; ++i) {
        m_tracks.setPath(Folders[i]);
        const qint16 n = m_tracks.count();
        m_found.push_back(n);
        found += n;
        if (whole < i || TrackCount + n > TrackCapacity) {
            continue;
        }
        // One shared copy of the folder path for all of its tracks.
        const QByteArray folder = Folders[i] + '/';
        for (qint16 j = 0; j < n; ++j) {
            TrackFolders.push_back(folder);
            TrackNames.push_back(m_tracks.name(j));
            TrackPlayed.push_back(0);
        }
        TrackCount = static_cast<qint16>(TrackCount + n);
        whole = static_cast<qint16>(i + 1);
    }
    if (found > TrackCapacity) {
        keepShares(found, whole);
    }
    if (FolderCount > 0) {
        dirList.setPath(Folders.back());
    }
    m_last = -1;
}

void PlayList::keepShares(int found, qint16 whole)
{
    // Folder i's share is TrackCapacity * m_found[i] / found. Rounded systematically from one
    // random offset, each share becomes the whole number below or above it, as likely as it is
    // near, and the shares add up to TrackCapacity exactly.
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, found - 1)(m_choice);
    int64_t before = 0;
    auto share = [&](qint16 i) {
        const int64_t after = before + int64_t(m_found[i]) * TrackCapacity;
        const auto n = static_cast<int>((after + offset) / found - (before + offset) / found);
        before = after;
        return n;
    };
    // The folders already in the tables keep their share of the entries, which move forward.
    size_t read = 0;
    size_t write = 0;
    for (qint16 i = 0; i < whole; ++i) {
        const int n = m_found[i];
        for (qint16 j : pick(share(i), n)) {
            const size_t from = read + static_cast<size_t>(j);
            if (from != write) {
                TrackFolders[write] = std::move(TrackFolders[from]);
                TrackNames[write] = std::move(TrackNames[from]);
            }
            ++write;
        }
        read += static_cast<size_t>(n);
    }
    TrackFolders.resize(write);
    TrackNames.resize(write);
    TrackPlayed.resize(write);
    // The others are listed again for theirs (a folder changed since gives what it has now).
    for (qint16 i = whole; i < FolderCount; ++i) {
        const int k = share(i);
        m_tracks.setPath(Folders[i]);
        const int n = m_tracks.count();
        const QByteArray folder = Folders[i] + '/';
        for (qint16 j : pick(std::min(k, n), n)) {
            TrackFolders.push_back(folder);
            TrackNames.push_back(m_tracks.name(j));
            TrackPlayed.push_back(0);
        }
    }
    TrackCount = static_cast<qint16>(TrackNames.size());
    qCInfo(lcBrowser,
           "this scan took %d of %d tracks, from every folder in proportion: %d left "
           "out (the play list holds %d)",
           int(TrackCount), found, found - TrackCount, TrackCapacity);
}

qint16 PlayList::Choose(Rnd& rnd)
{
    if (m_reserved >= 0 && m_reserved < TrackCount) {
        const qint16 a = m_reserved;
        m_reserved = -1;
        m_draws += m_reservedDraws;
        take(a, m_reservedNewRound);
        return a;
    }
    m_reserved = -1;
    bool newRound = false;
    const qint16 a = draw(rnd, &newRound);
    if (a >= 0) {
        take(a, newRound);
    }
    return a;
}

qint16 PlayList::Reserve(Rnd& rnd)
{
    if (m_reserved < 0) {
        const quint64 draws = m_draws;
        m_reserved = draw(rnd, &m_reservedNewRound);
        m_reservedDraws = m_draws - draws;
        m_draws = draws;
    }
    return m_reserved;
}

// The draw alone: the flags are left as they are until the track is taken.
qint16 PlayList::draw(Rnd& rnd, bool* newRound)
{
    if (TrackCount <= 0) {
        return -1;
    }
    const auto begin = TrackPlayed.begin();
    const auto end = begin + TrackCount;
    *newRound = std::find(begin, end, qint16(0)) == end;
    const float count = static_cast<float>(TrackCount);
    for (;;) {
        ++m_draws;
        // Single-precision product and truncation; r < 1 keeps it below TrackCount,
        // and the clamp guards against a generator that breaks that promise.
        auto a = static_cast<qint16>(std::floor(rnd.next() * count));
        a = std::clamp<qint16>(a, 0, static_cast<qint16>(TrackCount - 1));
        // A new round clears every flag first.
        if (!*newRound && TrackPlayed[a] != 0) {
            continue;
        }
        if (*newRound && a == m_last && TrackCount > 1) {
            continue;
        }
        return a;
    }
}

void PlayList::take(qint16 a, bool newRound)
{
    if (newRound) {
        std::fill(TrackPlayed.begin(), TrackPlayed.begin() + TrackCount, qint16(0));
    }
    TrackPlayed[a] = -1;
    m_beganRound = newRound || m_last < 0;
    m_last = a;
}
