// The scan behind "Start": Initialise through the real window against a bare listing of the
// same folders by the system, at 100, 300 and 1001 subfolders.
//
//   bench_scan [rounds, default 7]
//
// Each tree holds as many tracks per folder as the largest one: 20001 tracks in 1001
// folders, named in mixed case (.mid, .MID, .kar), and beside them two files that are no
// tracks. The window is shown offscreen, with the device on the manual clock and no
// SoundFont: only the scan is measured. The baseline reads each subfolder once with
// opendir/readdir and nothing more, so it makes as many directory reads as the scan must.
// The best round of each counts; the two are interleaved so that both meet the same caches.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "filelistbox.h"
#include "frmmain.h"
#include "temptree.h"

#include <QApplication>

#include <cstdio>
#include <dirent.h>
#include <unistd.h>

namespace {

constexpr int MaxFolders = 1001;
constexpr int MaxTracks = 20001;

struct Tree
{
    TempTree tree;
    std::vector<QByteArray> folders;
    int tracks = 0;
};

bool build(Tree& t, int folders)
{
    const int total = int(int64_t(folders) * MaxTracks / MaxFolders);
    const char* const suffixes[] = {".mid", ".MID", ".kar"};
    for (int i = 0; i < folders; ++i) {
        const QByteArray sub = "album " + QByteArray::number(i).rightJustified(4, '0');
        const int n = int(int64_t(i + 1) * total / folders - int64_t(i) * total / folders);
        for (int j = 0; j < n; ++j) {
            const QByteArray name =
                "/track " + QByteArray::number(j).rightJustified(2, '0') + suffixes[j % 3];
            if (!t.tree.file(sub + name, "MThd"))
                return false;
        }
        if (!t.tree.file(sub + "/cover.jpg", "jpeg") || !t.tree.file(sub + "/notes.txt", "text"))
            return false;
        t.folders.push_back(t.tree.path(sub));
        t.tracks += n;
    }
    return true;
}

long bareListing(const std::vector<QByteArray>& folders)
{
    long entries = 0;
    for (const QByteArray& folder : folders) {
        DIR* dir = ::opendir(folder.constData());
        if (!dir)
            continue;
        while (::readdir(dir))
            ++entries;
        ::closedir(dir);
    }
    return entries;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    FrmMain frm(FrmMainOptions::manualClock());
    frm.Load();
    frm.show();
    QApplication::processEvents();

    bench::Table table("Scan: Initialise through the window against a bare listing");
    std::vector<double> perFolder;
    for (int folders : {100, 300, MaxFolders}) {
        // Two trees of each size, one after the other: a round that meets a busy moment of the
        // machine, or a tree laid out badly on the disk, does not decide the figure alone.
        double scan = 1e300, bare = 1e300;
        int tracks = 0;
        for (int tree = 0; tree < 2; ++tree) {
            Tree t;
            if (!t.tree.isValid() || !build(t, folders)) {
                std::fprintf(stderr, "bench_scan: cannot write the tree of %d folders\n", folders);
                return 1;
            }
            tracks = t.tracks;
            // The new files go to the disk first, so that writing them back does not meet the
            // rounds. Smaller trees take more rounds, as many as make the time of the largest.
            ::sync();
            for (int r = 0; r < rounds * MaxFolders / folders; ++r) {
                bare = std::min(bare, bench::bestSeconds(1, [&] { bareListing(t.folders); }));
                frm.dirList->setPath(t.tree.path());
                scan = std::min(scan, bench::bestSeconds(1, [&] { frm.Initialise(); }));
                if (frm.playList.TrackCount != t.tracks || frm.playList.FolderCount != folders) {
                    std::fprintf(stderr,
                                 "bench_scan: the scan found %d tracks in %d folders, not %d "
                                 "in %d\n",
                                 int(frm.playList.TrackCount), int(frm.playList.FolderCount),
                                 t.tracks, folders);
                    return 1;
                }
            }
        }
        table.ratio(bench::format("%d folders, %d tracks", folders, tracks), scan * 1e3, bare * 1e3,
                    "ms", 3.0);
        perFolder.push_back(scan * 1e6 / folders);
    }
    table.ratio("growth: scan time per folder, 1001 against 100 folders", perFolder.back(),
                perFolder.front(), "us", 1.5, "%.1f");
    table.note("Baseline: opendir/readdir of each subfolder once, nothing else. Best of " +
               std::to_string(rounds) +
               " rounds each on each of two trees at 1001 folders, as many more as the tree is "
               "smaller. Growth: 1.00 is linear.");
    table.print();
    return 0;
}
