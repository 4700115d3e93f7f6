/*
 * Builds the rows of a folder list, the chain of folders first and the subfolders after it. The
 * constructor, moveTo() and revisit() read a folder into local vectors and hand them to show(),
 * the one place where the stored rows change, inside a model reset. entry(), description() and
 * data() answer from what show() stored. Rows count from 0 at the root, while entry() counts from
 * the first subfolder, so the chain's length converts between the two.
 */
#include "foldermodel.h"

#include "paths.h"

#include <algorithm>

namespace {

// "/" down to `path`, full paths.
std::vector<QByteArray> chainTo(const QByteArray& path)
{
    // For "/a/bc" the slash at 2 adds "/a", then no slash is left and the whole path ends the
    // chain. For "/" the loop does not run, as the root is already in.
    std::vector<QByteArray> chain{"/"};
    for (qsizetype slash = path.indexOf('/', 1); path != "/";
         slash = path.indexOf('/', slash + 1)) {
        if (slash < 0) {
            chain.push_back(path);
            break;
        }
        chain.push_back(path.left(slash));
    }
    return chain;
}

// Where the entries' names begin in the paths of `folder`'s entries.
qsizetype nameStart(const QByteArray& folder)
{
    // The root already ends in a slash: "lib" starts at 1 in "/lib", but at 5 in "/usr/lib".
    return folder == "/" ? 1 : folder.size() + 1;
}

} // namespace

FolderModel::FolderModel(QObject* parent) : QAbstractListModel(parent)
{
    const QByteArray cwd = browser::workingFolder();
    std::vector<QByteArray> names;
    std::vector<QByteArray> files;
    browser::readEntries(cwd, names, files);
    show(cwd, std::move(names), std::move(files));
}

FolderModel::Move FolderModel::moveTo(const QByteArray& path, bool mustOpen)
{
    const QByteArray target = browser::normalisePath(path);
    if (target.isEmpty()) {
        return Move::Refused;
    }
    // Answered without reading the disk; changes inside the folder shown are found by revisit().
    if (target == m_path) {
        return Move::Same;
    }
    std::vector<QByteArray> names;
    std::vector<QByteArray> files;
    // The reading stands first in the condition because it must run even without `mustOpen`. It
    // fills local vectors, so a refusal leaves the rows untouched.
    if (!browser::readEntries(target, names, files) && mustOpen) {
        return Move::Refused;
    }
    show(target, std::move(names), std::move(files));
    return Move::Moved;
}

bool FolderModel::revisit()
{
    if (!browser::canOpen(m_path)) {
        QByteArray above = m_path;
        while (above != "/" && !browser::canOpen(above)) {
            // Cutting "/a" at its slash, position 0, would leave an empty path; the minimum of 1
            // keeps "/", which ends the loop.
            above.truncate(std::max<qsizetype>(1, above.lastIndexOf('/')));
        }
        // When the root itself does not open, the target equals m_path, so moveTo() answers Same
        // and this is false.
        return moveTo(above, false) == Move::Moved;
    }
    std::vector<QByteArray> names;
    std::vector<QByteArray> files;
    browser::readEntries(m_path, names, files);
    if (listsTheSame(names, files)) {
        return false;
    }
    show(m_path, std::move(names), std::move(files));
    return true;
}

bool FolderModel::listsTheSame(const std::vector<QByteArray>& names,
                               const std::vector<QByteArray>& files) const
{
    // The files are compared in the order read, so a changed order alone counts as a difference.
    if (files != m_files || names.size() != m_subfolders.size()) {
        return false;
    }
    // Compared in the list's order; the names of a reading come in the folder's.
    std::vector<QByteArray> sorted = names;
    browser::sortForList(sorted, false);
    const qsizetype from = nameStart(m_path);
    return std::equal(sorted.begin(), sorted.end(), m_subfolders.begin(),
                      [from](const QByteArray& name, const QByteArray& subfolder) {
                          return subfolder.mid(from) == name;
                      });
}

void FolderModel::show(QByteArray path, std::vector<QByteArray> names,
                       std::vector<QByteArray> files)
{
    // One reset for all rows: a view lays them out once, when it is next drawn.
    beginResetModel();
    m_path = std::move(path);
    m_chain = chainTo(m_path);
    // Sorts `names` in place before the paths are built from them, so that m_shown and
    // m_subfolders agree row by row.
    m_shown = browser::sortForList(names, true);
    m_subfolders.clear();
    m_subfolders.reserve(names.size());
    for (const QByteArray& name : names) {
        m_subfolders.push_back(browser::joinPath(m_path, name));
    }
    m_files = std::move(files);
    endResetModel();
}

QByteArray FolderModel::entry(qint16 index) const
{
    if (index >= 0) {
        return index < subfolderCount() ? m_subfolders[static_cast<size_t>(index)] : QByteArray();
    }
    // With a chain of 3, -1 is row 2 (the folder shown), -3 is row 0 (the root) and -4 falls
    // outside.
    const int row = chainLength() + index;
    return row >= 0 ? m_chain[static_cast<size_t>(row)] : QByteArray();
}

int FolderModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : chainLength() + subfolderCount();
}

QString FolderModel::description(int row) const
{
    // On screen the indentation and the icons tell the chain from the subfolders; a screen
    // reader hears it from each entry's description.
    const int chain = chainLength();
    if (row < chain - 1) {
        return QStringLiteral("Level %1, folder above").arg(row + 1);
    }
    if (row == chain - 1) {
        return QStringLiteral("Level %1, folder shown").arg(chain);
    }
    return QStringLiteral("Level %1, subfolder").arg(chain + 1);
}

QVariant FolderModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const int row = index.row();
    const int chain = chainLength();
    switch (role) {
    case Qt::DisplayRole:
        if (row >= chain) {
            return m_shown[row - chain];
        }
        // Nothing follows the root's only slash, so the cut below would give it an empty name.
        if (row == 0) {
            return QStringLiteral("/");
        }
        // The folders above are named when a view asks: few of them are ever drawn.
        return browser::displayName(m_chain[static_cast<size_t>(row)].mid(
            m_chain[static_cast<size_t>(row)].lastIndexOf('/') + 1));
    case Qt::AccessibleDescriptionRole:
        return description(row);
    case PathRole:
        return entry(static_cast<qint16>(row - chain));
    default:
        return {};
    }
}
