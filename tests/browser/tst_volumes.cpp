// Which mounted file systems the drive list offers, from the text of /proc/self/mountinfo.
#include "volumes.h"

#include <QTest>

// Gives volumesFromMountInfo() texts in the form of mountinfo and compares the mount points it
// keeps with those expected. The last test asks systemVolumes() instead, so it can only check what
// holds on any machine: the list is not empty and starts with the root.
class TstVolumes : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void drivesAreTheMountsThatHoldUserData();
    void rootIsAlwaysOffered_data();
    void rootIsAlwaysOffered();
    void theMachineOffersItsRoot();
};

namespace {

// Comparing the roots as one list checks their number and order as well.
QList<QByteArray> roots(const std::vector<Volume>& volumes)
{
    QList<QByteArray> out;
    for (const Volume& v : volumes) {
        out << v.root;
    }
    return out;
}

} // namespace

void TstVolumes::drivesAreTheMountsThatHoldUserData()
{
    // A container's overlay root with the usual pseudo file systems, a desktop's drives, and
    // bind mounts of single files; names with a space and a tab, escaped the kernel's way.
    const QByteArray mountinfo =
        "100 1 0:50 / / rw,relatime master:1 - overlay overlay rw,lowerdir=/l,upperdir=/u\n"
        "101 100 0:51 / /proc rw,nosuid - proc proc rw\n"
        "102 100 0:52 / /dev rw,nosuid - tmpfs tmpfs rw,size=65536k\n"
        "103 102 0:53 / /dev/pts rw - devpts devpts rw,gid=5\n"
        "104 100 0:54 / /sys ro - sysfs sysfs ro\n"
        "105 104 0:26 / /sys/fs/cgroup ro - cgroup2 cgroup rw\n"
        "106 102 0:49 / /dev/mqueue rw - mqueue mqueue rw\n"
        "107 100 254:1 /docker/hosts /etc/hosts rw - ext4 /dev/vda1 rw\n"
        "108 100 0:55 / /run rw - tmpfs tmpfs rw\n"
        "109 108 0:56 / /run/user/1000 rw - tmpfs tmpfs rw\n"
        "110 100 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
        "111 100 8:17 / /media/ann/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
        "112 100 8:33 / /mnt/old\\011disk rw - ntfs3 /dev/sdc1 rw\n"
        "113 100 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "114 100 0:57 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw\n"
        "115 100 0:58 / /run/media/ann/CARD rw - exfat /dev/sdd1 rw\n"
        "116 100 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
        "117 100 0:59 / /tmp rw - tmpfs tmpfs rw\n"
        "118 100 8:2 /srv /home rw - ext4 /dev/sda2 rw\n" // mounted again over /home
        "damaged line\n"
        "119 100 0:60 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw\n";

    // The type alone does not decide: overlay is kept at / but not under /var/lib/docker, and vfat
    // is kept under /media but not at /boot/efi. /home has two lines and comes once. In the text,
    // \040 is octal for 32, a space, and \011 for 9, a tab.
    QCOMPARE(roots(volumesFromMountInfo(mountinfo)),
             (QList<QByteArray>{"/", "/home", "/media/ann/USB STICK", "/mnt/old\tdisk",
                                "/run/media/ann/CARD"}));
    QCOMPARE(volumesFromMountInfo(mountinfo).at(2).label, QStringLiteral("/media/ann/USB STICK"));
}

void TstVolumes::rootIsAlwaysOffered_data()
{
    QTest::addColumn<QByteArray>("mountinfo");
    QTest::newRow("nothing readable") << QByteArray();
    // A tmpfs is left out elsewhere, as at /tmp in the test above, but not at the root.
    QTest::newRow("root on tmpfs") << QByteArray(
        "1 0 0:1 / / rw - tmpfs rootfs rw\n2 1 8:1 / /mnt/usb rw - vfat /dev/sdb1 rw\n");
}

void TstVolumes::rootIsAlwaysOffered()
{
    QFETCH(QByteArray, mountinfo);
    // value(0) gives an empty array for an empty list, so a missing root fails the comparison
    // instead of reading out of range.
    QCOMPARE(roots(volumesFromMountInfo(mountinfo)).value(0), QByteArray("/"));
}

void TstVolumes::theMachineOffersItsRoot()
{
    const std::vector<Volume> volumes = systemVolumes()->volumes();
    // Must come before front(), which is undefined on an empty vector; a failed QVERIFY leaves the
    // function.
    QVERIFY(!volumes.empty());
    QCOMPARE(volumes.front().root, QByteArray("/"));
}

QTEST_APPLESS_MAIN(TstVolumes)
#include "tst_volumes.moc"
