#pragma once

#include <QByteArray>
#include <QComboBox>

#include <memory>

class VolumeSource;

// The drive list: the machine's mounted file systems that hold user data.
class DriveListBox : public QComboBox
{
    Q_OBJECT
public:
    // `volumes` null: the machine's own mounted file systems.
    explicit DriveListBox(std::shared_ptr<VolumeSource> volumes = nullptr, QWidget* parent = nullptr);

    QByteArray Drive() const;
    // Selects the drive on which `path` lies; emits Change() when the selection changes.
    void setDrive(const QByteArray& path);

Q_SIGNALS:
    void Change();
};
