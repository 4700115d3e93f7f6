// The scan's walk through the browser against a bare listing of the same folders.
//
// A tree of 1000 subfolders, each with four tracks and two other files. The walk moves the
// linked folder list to each subfolder in turn and reads the file list, as the scan does;
// the baseline lists each subfolder once with opendir/readdir and nothing else. Prints the
// best of several rounds of each and their ratio. Run headless: QT_QPA_PLATFORM=offscreen.
#include "browserlinks.h"
#include "dirlistbox.h"
#include "drivelistbox.h"
#include "filelistbox.h"
#include "temptree.h"
#include "volumes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <dirent.h>

namespace {

struct RootOnly : VolumeSource
{
    std::vector<Volume> volumes() const override { return {{"/", "/"}}; }
};

constexpr int Folders = 1000;
constexpr int Rounds = 7;

template <class F> double bestMs(F&& run)
{
    double best = 1e300;
    for (int r = 0; r < Rounds; ++r) {
        QElapsedTimer t;
        t.start();
        run();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TempTree tree;
    std::vector<QByteArray> folders;
    for (int i = 0; i < Folders; ++i) {
        const QByteArray sub = "album " + QByteArray::number(i).rightJustified(4, '0');
        for (const char* name :
             {"/one.mid", "/two.MID", "/three.kar", "/four.mid", "/notes.txt", "/cover.jpg"}) {
            if (!tree.file(sub + name, "MThd")) {
                std::fprintf(stderr, "cannot write the tree\n");
                return 1;
            }
        }
        folders.push_back(tree.path(sub) + "/");
    }

    long entries = 0;
    const double bare = bestMs([&] {
        for (const QByteArray& folder : folders) {
            DIR* dir = ::opendir(folder.constData());
            while (dir && ::readdir(dir)) {
                ++entries;
            }
            if (dir) {
                ::closedir(dir);
            }
        }
    });

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* drvList = new DriveListBox(std::make_shared<RootOnly>(), &window);
    auto* dirList = new DirListBox(&window);
    auto* filList = new FileListBox(&window);
    layout->addWidget(drvList);
    layout->addWidget(dirList);
    layout->addWidget(filList);
    linkBrowser(drvList, dirList, filList);

    long tracks = 0;
    const auto walk = [&] {
        for (const QByteArray& folder : folders) {
            dirList->setPath(folder);
            tracks += filList->ListCount();
        }
        dirList->setPath(tree.path()); // so that the next round moves on every step
    };
    const double hidden = bestMs(walk);
    window.show();
    QApplication::processEvents();
    const double shown = bestMs(walk);

    std::printf("folders: %d, tracks read: %ld, entries listed: %ld\n", Folders,
                tracks / (2 * Rounds), entries / Rounds);
    std::printf("bare opendir/readdir, once per folder: %8.2f ms\n", bare);
    std::printf("browser walk, window hidden:           %8.2f ms  ratio %.1f\n", hidden,
                hidden / bare);
    std::printf("browser walk, window shown:            %8.2f ms  ratio %.1f\n", shown,
                shown / bare);
    return 0;
}
