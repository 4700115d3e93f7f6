#include "drivelistbox.h"

#include "paths.h"

#include <QAbstractItemView>
#include <QTimer>

#include <algorithm>

using browser::liesUnder;
using browser::normalisePath;

DriveListBox::DriveListBox(std::shared_ptr<VolumeSource> volumes, QWidget* parent)
    : QComboBox(parent), m_source(volumes ? std::move(volumes) : systemVolumes())
{
    fill(readDrives(), -1);
    // At start: the drive of the working folder, which becomes its current folder. No Change.
    const QByteArray cwd = browser::workingFolder();
    m_selected = driveOf(cwd);
    if (m_selected < 0 && !m_drives.empty()) {
        m_selected = 0;
    }
    if (m_selected >= 0) {
        if (liesUnder(cwd, m_drives[m_selected].volume.root)) {
            m_drives[m_selected].current = cwd;
        }
        setCurrentIndex(m_selected);
    }
    // A choice by mouse, keys or wheel; a selection made by the program goes through select().
    connect(this, &QComboBox::activated, this, [this](int index) { select(index); });
    connect(m_source.get(), &VolumeSource::changed, this, [this] {
        // Not under an open list: the entry clicked must still be the one the user saw.
        if (view()->isVisible()) {
            m_stale = true;
        } else {
            refresh();
        }
        Q_EMIT mountsChanged();
    });
}

QByteArray DriveListBox::Drive() const
{
    if (m_selected < 0) {
        return {};
    }
    // Chosen from the list just as it went (the list is read again once closed).
    const std::vector<Volume> mounted = m_source->volumes();
    const QByteArray& root = m_drives[m_selected].volume.root;
    if (std::none_of(mounted.begin(), mounted.end(),
                     [&](const Volume& v) { return normalisePath(v.root) == root; })) {
        return {};
    }
    // A folder shown may not open (removed since, access refused, lost+found); the drive then
    // leads to the nearest folder above it that does, so that it can always be chosen again.
    // When not even its root opens, the drive cannot be read.
    const Entry& drive = m_drives[m_selected];
    QByteArray folder = drive.current;
    while (folder.size() > drive.volume.root.size() && !browser::canOpen(folder)) {
        folder.truncate(folder.lastIndexOf('/'));
    }
    return folder.size() >= drive.volume.root.size() ? folder : drive.volume.root;
}

void DriveListBox::setDrive(const QByteArray& path)
{
    const int index = driveOf(normalisePath(path));
    if (index >= 0) {
        select(index);
    }
}

void DriveListBox::setCurrentFolder(const QByteArray& folder)
{
    const QByteArray path = normalisePath(folder);
    const int index = driveOf(path);
    if (index >= 0) {
        m_drives[index].current = path;
    }
}

QByteArray DriveListBox::root() const
{
    return m_selected >= 0 ? m_drives[m_selected].volume.root : QByteArray();
}

int DriveListBox::driveOf(const QByteArray& path) const
{
    int best = -1;
    for (int i = 0; i < static_cast<int>(m_drives.size()); ++i) {
        const QByteArray& root = m_drives[i].volume.root;
        if (liesUnder(path, root) &&
            (best < 0 || root.size() > m_drives[best].volume.root.size())) {
            best = i;
        }
    }
    return best;
}

void DriveListBox::select(int index)
{
    if (index < 0 || index >= static_cast<int>(m_drives.size()) || index == m_selected) {
        return;
    }
    m_selected = index;
    if (currentIndex() != index) {
        setCurrentIndex(index);
    }
    Q_EMIT Change();
}

void DriveListBox::fill(std::vector<Entry> drives, int selected)
{
    m_drives = std::move(drives);
    clear();
    QStringList labels;
    for (const Entry& drive : m_drives) {
        labels.push_back(drive.volume.label.isEmpty() ? browser::displayName(drive.volume.root)
                                                      : drive.volume.label);
    }
    addItems(labels);
    m_selected = selected;
    setCurrentIndex(selected);
}

std::vector<DriveListBox::Entry> DriveListBox::readDrives() const
{
    std::vector<Entry> drives;
    for (const Volume& v : m_source->volumes()) {
        const QByteArray root = normalisePath(v.root);
        if (root.isEmpty()) {
            continue;
        }
        // A drive known before keeps its current folder.
        const auto known = std::find_if(m_drives.begin(), m_drives.end(),
                                        [&](const Entry& e) { return e.volume.root == root; });
        drives.push_back({{root, v.label}, known != m_drives.end() ? known->current : root});
    }
    return drives;
}

void DriveListBox::showPopup()
{
    refresh();
    QComboBox::showPopup();
}

void DriveListBox::hidePopup()
{
    QComboBox::hidePopup();
    if (m_stale) {
        // After the choice made in the list, if any, has been handled.
        m_stale = false;
        QTimer::singleShot(0, this, &DriveListBox::refresh);
    }
}

void DriveListBox::refresh()
{
    // The selected drive stays, even when it is no longer mounted, so that the selection
    // never changes by itself.
    std::vector<Entry> drives = readDrives();
    int selected = -1;
    if (m_selected >= 0) {
        const Entry& shown = m_drives[m_selected];
        const auto kept = std::find_if(drives.begin(), drives.end(), [&](const Entry& e) {
            return e.volume.root == shown.volume.root;
        });
        selected = static_cast<int>(kept - drives.begin());
        if (kept == drives.end()) {
            drives.push_back(shown);
        }
    }
    // Most mounts are not drives of the list (a system's or a program's own): the list, as it
    // is, is left alone then, and nothing is redrawn.
    const auto sameDrive = [](const Entry& a, const Entry& b) {
        return a.volume.root == b.volume.root && a.volume.label == b.volume.label;
    };
    if (selected == m_selected &&
        std::equal(drives.begin(), drives.end(), m_drives.begin(), m_drives.end(), sameDrive)) {
        return;
    }
    fill(std::move(drives), selected);
}
