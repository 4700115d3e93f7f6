#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <vector>

// A real temporary folder tree, removed with the object. Names are native bytes, so a test
// can use any byte but "/" and NUL in them:
//   TempTree tree;
//   QVERIFY(tree.mkdir("A/deeper"));
//   QVERIFY(tree.file("A/one.mid", midiBytes));
//   dirList.setPath(tree.path("A"));
class TempTree
{
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    // The full native path of `rel` in the tree; the tree's root for an empty `rel`.
    QByteArray path(const QByteArray& rel = {}) const;

    // Each makes the folders above it as needed, and is false when the system refused.
    [[nodiscard]] bool mkdir(const QByteArray& rel);
    [[nodiscard]] bool file(const QByteArray& rel, const QByteArray& contents = {});
    [[nodiscard]] bool symlink(const QByteArray& target, const QByteArray& rel);
    [[nodiscard]] bool fifo(const QByteArray& rel);
    [[nodiscard]] bool remove(const QByteArray& rel); // a file, a link or a whole folder
    // Takes every permission from `rel` until the tree goes (as root this stops no one).
    [[nodiscard]] bool deny(const QByteArray& rel);

private:
    bool makeParents(const QByteArray& rel);
    static bool removeAll(const QByteArray& fullPath);

    QTemporaryDir m_dir;
    QByteArray m_root;
    std::vector<QByteArray> m_denied;
};
