#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QStringList>

#include <vector>

// The file list's entries, without a view: the files of one folder whose names match
// "*.mid;*.kar", without regard to letter case, sorted as names are (browser::sortForList).
// Only regular files (or links to them) are listed, none whose name begins with "."; names
// are native bytes, a row's text is the name as shown (browser::displayName()).
class FileModel : public QAbstractListModel
{
    Q_OBJECT
public:
    // Each row's name, as bytes, without its folder.
    static constexpr int NameRole = Qt::UserRole;

    explicit FileModel(QObject* parent = nullptr); // lists nothing, until setPath()

    static QByteArray pattern() { return "*.mid;*.kar"; }
    const QByteArray& path() const { return m_path; }
    void setPath(const QByteArray& path); // reads the folder at once
    // As setPath(), from a reading of `path` already made: `files` are its regular files,
    // any name (FolderModel::files()).
    void setPath(const QByteArray& path, std::vector<QByteArray> files);
    qint16 count() const { return static_cast<qint16>(m_names.size()); }
    QByteArray name(qint16 index) const; // empty outside the entries

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void show(QByteArray folder, std::vector<QByteArray> names);

    std::vector<QByteArray> m_suffixes; // from the pattern, lower case
    QByteArray m_path;
    std::vector<QByteArray> m_names;
    QStringList m_shown;
};
