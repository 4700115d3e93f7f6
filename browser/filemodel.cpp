/*
 * Turns a folder, or a reading of it already made, into the rows of a file list. Both setPath()
 * overloads normalise the path, keep the names with a wanted suffix and pass them to show(), which
 * replaces all rows in one go. A path that normalises to nothing leaves the old rows in place.
 */
#include "filemodel.h"

#include "paths.h"

FileModel::FileModel(QObject* parent) : QAbstractListModel(parent)
{
    // "*.mid;*.kar": each part is "*" and a suffix.
    for (const QByteArray& part : pattern().split(';')) {
        // "*.mid" gives ".mid"; a part that is only "*" would give an empty suffix and is passed
        // over.
        if (part.startsWith('*') && part.size() > 1) {
            m_suffixes.push_back(part.mid(1).toLower());
        }
    }
}

void FileModel::setPath(const QByteArray& path)
{
    const QByteArray folder = browser::normalisePath(path);
    if (!folder.isEmpty()) {
        std::vector<QByteArray> names;
        browser::readFiles(folder, m_suffixes, names); // a folder that cannot be read: no files
        show(folder, std::move(names));
    }
}

void FileModel::setPath(const QByteArray& path, std::vector<QByteArray> files)
{
    const QByteArray folder = browser::normalisePath(path);
    if (!folder.isEmpty()) {
        browser::keepMatching(files, m_suffixes);
        show(folder, std::move(files));
    }
}

void FileModel::show(QByteArray folder, std::vector<QByteArray> names)
{
    // One reset for all rows: a view lays them out once, when it is next drawn.
    beginResetModel();
    m_path = std::move(folder);
    // Sorts `names` in place, so it comes before the move: row i of m_shown and of m_names must be
    // the same file.
    m_shown = browser::sortForList(names, true);
    m_names = std::move(names);
    endResetModel();
}

QByteArray FileModel::name(qint16 index) const
{
    return index >= 0 && index < count() ? m_names[static_cast<size_t>(index)] : QByteArray();
}

int FileModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant FileModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const auto row = static_cast<qint16>(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return m_shown[row];
    case NameRole:
        return name(row);
    default:
        return {};
    }
}
