#pragma once

#include <QAbstractListModel>
#include <QByteArray>

#include <vector>

// The folder list's entries, without a view: the chain of folders from the root down to the
// folder shown (rows 0 to chainLength() - 1, the last the folder shown), then its immediate
// subfolders, sorted as names are (browser::sortForList). Paths are native bytes; a row's
// text is its name as shown (browser::displayName()), and its accessible description tells
// its level and whether it lies above the folder shown, is that folder or one of its
// subfolders. Names beginning with "." are not listed.
class FolderModel : public QAbstractListModel
{
    Q_OBJECT
public:
    // Each row's full path, as bytes.
    static constexpr int PathRole = Qt::UserRole;

    explicit FolderModel(QObject* parent = nullptr); // shows the working folder

    const QByteArray& path() const { return m_path; }
    enum class Move
    {
        Moved,   // to another folder: the rows are new
        Same,    // the folder already shown: nothing changed
        Refused, // the path is empty, or with `mustOpen` the folder cannot be opened
    };
    // Shows `path`. A folder that cannot be read is shown with no subfolders, unless
    // `mustOpen`.
    Move moveTo(const QByteArray& path, bool mustOpen);
    // Checks the folder shown against the disk: a folder gone (removed, renamed, its drive
    // unmounted) moves to the nearest folder above it that opens; entries that came or went
    // are listed again. False when all is as shown.
    bool revisit();

    int chainLength() const { return static_cast<int>(m_chain.size()); }
    qint16 subfolderCount() const { return static_cast<qint16>(m_subfolders.size()); }
    // A subfolder from index 0 up, the folder shown at -1 and those above it at -2, -3, ...;
    // empty outside the entries.
    QByteArray entry(qint16 index) const;
    // The regular files of the folder shown, any name, from the reading that found its
    // subfolders: the file list takes them from here instead of reading the folder again.
    const std::vector<QByteArray>& files() const { return m_files; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void show(QByteArray path, std::vector<QByteArray> subfolders, std::vector<QByteArray> files);
    bool listsTheSame(const std::vector<QByteArray>& names,
                      const std::vector<QByteArray>& files) const;
    QString description(int row) const;

    QByteArray m_path;
    std::vector<QByteArray> m_chain;      // "/" down to the folder shown, full paths
    std::vector<QByteArray> m_subfolders; // full paths, in the list's order
    QStringList m_shown;                  // the subfolders' names as shown
    std::vector<QByteArray> m_files;      // names, in the folder's order
};
