// The program's command line, run as a person runs it: each option and each bad argument,
// with the exit status and what the program prints. A bad argument must end the program
// before it needs a display, so those rows run without one.
#include "midiwriter.h"
#include "presetlistwriter.h"
#include "rawarguments.h"
#include "soundfontwriter.h"
#include "temptree.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

namespace {

// The path where the timgm6mb-soundfont package puts its file. Tests that load it skip when it is
// absent.
const QByteArray SmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

} // namespace

class TstCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void endsAtOnce_data();
    void endsAtOnce();
    void choosesTheSoundFont_data();
    void choosesTheSoundFont();
    void unusableSettingsFile_data();
    void unusableSettingsFile();
    void refusedSoundFontSaysOneLine();

private:
    // Without a display the program gets none of the variables that lead Qt to one, so a row
    // passes only if the program ends before it needs a window.
    QProcessEnvironment environment(bool display) const;
    // Runs the program on the display until the device says that the SoundFont is loaded (or
    // why it was not), then ends it; false when it did not start or ended before.
    bool runUntilLoaded(const QList<QByteArray>& args, QByteArray* err) const;

    // Shared by all the tests and filled once by initTestCase. QTest runs the slots in the order
    // of their declaration, so endsAtOnce runs before any test has written a settings file, and
    // unusableSettingsFile has to clear away the one that choosesTheSoundFont leaves.
    TempTree tree;
};

void TstCommandLine::initTestCase()
{
    QVERIFY(tree.isValid());
    QVERIFY(tree.file("music/A/one.mid", MidiWriter::oneNote(300)));
    QVERIFY(tree.file("a file.txt", "not a folder, not a SoundFont"));
    // The four bytes of the tag and nothing after them: enough to look like the start of a
    // SoundFont, too little to be one.
    QVERIFY(tree.file("fake.sf2", "RIFF"));
    QVERIFY(tree.fifo("pipe.sf2"));
    // Made here because the tests put the settings file, or what stands in its place, straight
    // into this folder.
    QVERIFY(tree.mkdir("config/quavorin"));
    QVERIFY(tree.mkdir("runtime"));
    // The damaged copies are made from the installed SoundFont. Without it there are none, and
    // endsAtOnce_data leaves their rows out instead of failing.
    QFile small(QFile::decodeName(SmallSoundFont));
    if (small.open(QIODevice::ReadOnly)) {
        const QByteArray good = small.readAll();
        QVERIFY(tree.mkdir("damaged"));
        for (const QByteArray& damage : soundFontDamages())
            QVERIFY(writeSoundFont(QFile::decodeName(tree.path("damaged/" + damage + ".sf2")),
                                   damageSoundFont(good, damage)));
    }
}

// The text read is added to *err, which the caller passes in empty and can search afterwards,
// whatever the result.
bool TstCommandLine::runUntilLoaded(const QList<QByteArray>& args, QByteArray* err) const
{
    QProcess program;
    program.setProcessEnvironment(environment(true));
    program.start("sh", rawArguments(QUAVORIN_PROGRAM, args));
    if (!program.waitForStarted())
        return false;
    QDeadlineTimer deadline(30000);
    // Each pass adds what has arrived and searches the whole text, so a line that comes in two
    // pieces is still found. The wait of 100 ms keeps the deadline checked while the program is
    // silent.
    while (!(*err += program.readAllStandardError()).contains(" loaded\n") &&
           !deadline.hasExpired())
        program.waitForReadyRead(100);
    // Taken before the kill, after which the state would no longer tell whether the program had
    // kept running by itself.
    const bool running = program.state() == QProcess::Running && err->contains(" loaded\n");
    program.kill(); // by its process id
    // The wait stands first so that && cannot skip it: the killed program is waited for even when
    // the result is already false.
    return program.waitForFinished(10000) && running;
}

QProcessEnvironment TstCommandLine::environment(bool display) const
{
    // Starts from the test's own environment, so that sh and the libraries are found as usual;
    // what ties the program to the person's session is then replaced.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    if (display)
        env.insert("QT_QPA_PLATFORM", "offscreen");
    // Settings are read and saved inside the tree, so the person's own file neither sways a test
    // nor gets changed by one.
    env.insert("XDG_CONFIG_HOME", QFile::decodeName(tree.path("config")));
    // A new, empty folder: the sockets that a session keeps in its runtime folder are not found
    // there.
    env.insert("XDG_RUNTIME_DIR", QFile::decodeName(tree.path("runtime")));
    // No bus listens at this path, so the program cannot reach the session's bus or anything
    // running on it.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // Switches on the information messages of the category quavorin.sound. The line that
    // runUntilLoaded waits for carries this category, as the pattern in choosesTheSoundFont shows.
    env.insert("QT_LOGGING_RULES", "quavorin.sound.info=true");
    return env;
}

// Printed and ended with its status, before any window: help, version and each bad argument.
void TstCommandLine::endsAtOnce_data()
{
    // The patterns are searched for in the whole output, where ^ and $ mean its two ends and not
    // those of a line. So "^$" stands for nothing printed, and a pattern with both anchors fails
    // when another line of text comes before or after.
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a pattern for standard output
    QTest::addColumn<QString>("err"); // a pattern for standard error

    const QByteArray root = tree.path();
    // Each (.*\n)* passes over whole lines, so the pattern fixes the order of the entries
    // (--soundfont, FILE, FOLDER) and leaves free what stands between them. It has no $, so text
    // may follow.
    const QString help =
        "^Usage: quavorin \\[options\\] \\[FILE\\.\\.\\.\\] \\[FOLDER\\]\\n(.*\\n)*  "
        "--soundfont <FILE> (.*\\n)*  FILE (.*\\n)*  FOLDER ";
    // Ends the patterns for a misused command line: unknown, incomplete or contradicting options
    // and too many folders. Messages about a file or folder that cannot be used end without this
    // hint.
    const QString try_ = " Try 'quavorin --help'\\.\\n$";
    QTest::newRow("--help") << QList<QByteArray>{"--help"} << 0 << help << "^$";
    QTest::newRow("-h") << QList<QByteArray>{"-h"} << 0 << help << "^$";
    QTest::newRow("--version") << QList<QByteArray>{"--version"} << 0
                               << "^quavorin \\d+\\.\\d+\\.\\d+\\n$"
                               << "^$";
    QTest::newRow("-v") << QList<QByteArray>{"-v"} << 0 << "^quavorin \\d"
                        << "^$";
    // The line break and two spaces before --even-loudness tie it to the start of an entry, and "
    // +" accepts whatever spacing aligns the descriptions.
    QTest::newRow("--help tells of the loudness choice")
        << QList<QByteArray>{"--help"} << 0
        << "\\n  --even-loudness (.*\\n)*  --no-even-loudness +Play every track at its file's own "
           "level"
        << "^$";
    // Given in the opposite order to the one in the message, so the wording cannot depend on which
    // option came first.
    QTest::newRow("both loudness choices")
        << QList<QByteArray>{"--no-even-loudness", "--even-loudness"} << 2 << "^$"
        << "^quavorin: --even-loudness and --no-even-loudness contradict each other\\." + try_;
    // Help wins over the bad argument: status 0 and nothing on standard error.
    QTest::newRow("help before a bad folder")
        << QList<QByteArray>{"--help", root + "/none"} << 0 << help << "^$";

    QTest::newRow("unknown option") << QList<QByteArray>{"--frobnicate"} << 2 << "^$"
                                    << "^quavorin: Unknown option 'frobnicate'\\." + try_;
    QTest::newRow("unknown short option") << QList<QByteArray>{"-x", root} << 2 << "^$"
                                          << "^quavorin: Unknown option 'x'\\." + try_;
    // The value "offscreen" must go with -platform. Taken for a FILE, it would get a line of its
    // own before the one about the folder, and the pattern, which starts at the beginning, would
    // fail.
    QTest::newRow("Qt's own options, then a bad folder")
        << QList<QByteArray>{"-platform", "offscreen", "--style=Fusion", "-reverse", root + "/none"}
        << 2 << "^$"
        << "^quavorin: no such file or folder: .*/none\\n$";
    QTest::newRow("a value for --help") << QList<QByteArray>{"--help=yes"} << 2 << "^$"
                                        << "^quavorin: Unexpected value after '--help'\\." + try_;
    QTest::newRow("--soundfont without FILE")
        << QList<QByteArray>{"--soundfont"} << 2 << "^$"
        << "^quavorin: Missing value after '--soundfont'\\." + try_;
    // The same folder twice counts as two: arguments are counted, not different folders.
    QTest::newRow("two folders") << QList<QByteArray>{root, root} << 2 << "^$"
                                 << "^quavorin: one FOLDER at most, 2 given\\." + try_;

    // Escaped because the tree's path may hold characters, such as a dot or a plus, that mean
    // something else in a pattern.
    const QString path = QRegularExpression::escape(QFile::decodeName(root));
    QTest::newRow("no such folder") << QList<QByteArray>{root + "/none"} << 2 << "^$"
                                    << "^quavorin: no such file or folder: " + path + "/none\\n$";
    // The t is no hexadecimal digit and so ends the escape before it: the name is the bytes E9 74
    // E9, which are not valid UTF-8. The message must show each E9 as the four characters \xE9,
    // for which the pattern doubles the backslash once for C++ and once for the expression.
    QTest::newRow("no such folder, not UTF-8")
        << QList<QByteArray>{root + "/\xE9t\xE9"} << 2 << "^$"
        << "^quavorin: no such file or folder: " + path + "/\\\\xE9t\\\\xE9\\n$";
    QTest::newRow("empty folder name") << QList<QByteArray>{""} << 2 << "^$"
                                       << "^quavorin: no such file or folder: \\n$";
    QTest::newRow("a text file as FILE")
        << QList<QByteArray>{root + "/a file.txt"} << 2 << "^$"
        << "^quavorin: cannot play " + path +
               "/a file\\.txt: not a MIDI file with a playable track\\n$";
    // Not opened for good: it would wait for a writer.
    QTest::newRow("a named pipe as FILE")
        << QList<QByteArray>{root + "/pipe.sf2"} << 2 << "^$"
        << "^quavorin: cannot play " + path + "/pipe\\.sf2: not a regular file\\n$";
    // The first name is relative and must come back as it was given, not made absolute.
    QTest::newRow("bad FILEs: one line each, in order")
        << QList<QByteArray>{"none.mid", root + "/a file.txt"} << 2 << "^$"
        << "^quavorin: no such file or folder: none\\.mid\\nquavorin: cannot play " + path +
               "/a file\\.txt: .*\\n$";
    // Three arguments, yet "2 given": the playable file between the options and the folders is not
    // counted as a FOLDER.
    QTest::newRow("two folders among files")
        << QList<QByteArray>{root + "/music/A/one.mid", root, root + "/music"} << 2 << "^$"
        << "^quavorin: one FOLDER at most, 2 given\\." + try_;
    QTest::newRow("no such SoundFont")
        << QList<QByteArray>{"--soundfont", root + "/none.sf2"} << 2 << "^$"
        << "^quavorin: no such SoundFont file: " + path + "/none\\.sf2\\n$";
    QTest::newRow("--soundfont=FILE, no such file")
        << QList<QByteArray>{"--soundfont=" + root + "/none.sf2"} << 2 << "^$"
        << "^quavorin: no such SoundFont file: " + path + "/none\\.sf2\\n$";
    QTest::newRow("a text file as SoundFont")
        << QList<QByteArray>{"--soundfont", root + "/a file.txt"} << 2 << "^$"
        << "^quavorin: not a SoundFont: " + path + "/a file\\.txt\\n$";
    // Too short to be taken for a SoundFont at all, hence "not a SoundFont" and not the "damaged
    // SoundFont" of the rows at the end.
    QTest::newRow("a truncated SoundFont")
        << QList<QByteArray>{"--soundfont", root + "/fake.sf2"} << 2 << "^$"
        << "^quavorin: not a SoundFont: " + path + "/fake\\.sf2\\n$";
    QTest::newRow("a folder as SoundFont") << QList<QByteArray>{"--soundfont", root} << 2 << "^$"
                                           << "^quavorin: not a SoundFont: " + path + "\\n$";
    QTest::newRow("a named pipe as SoundFont") // not opened: it would wait for a writer
        << QList<QByteArray>{"--soundfont", root + "/pipe.sf2"} << 2 << "^$"
        << "^quavorin: not a SoundFont: " + path + "/pipe\\.sf2\\n$";
    // The SoundFont passes its check, so the one complaint must be about the folder.
    QTest::newRow("a good SoundFont, a bad folder")
        << QList<QByteArray>{"--soundfont", SmallSoundFont, root + "/none"} << 2 << "^$"
        << "^quavorin: no such file or folder: " + path + "/none\\n$";
    // SoundFonts that cannot load (see initTestCase), found by reading their layout: one line,
    // with nothing from a library after it.
    for (const QByteArray& damage : soundFontDamages()) {
        // Has to match the name that initTestCase gives the copy. The damage also goes into the
        // pattern unescaped, so its name must mean the same there as in the file name.
        const QByteArray name = "damaged/" + damage + ".sf2";
        if (QFile::exists(QFile::decodeName(tree.path(name))))
            QTest::newRow(("a SoundFont, " + damage).constData())
                << QList<QByteArray>{"--soundfont", tree.path(name)} << 2 << "^$"
                << "^quavorin: damaged SoundFont: " + path + "/damaged/" + damage +
                       "\\.sf2 \\([^\\n]+\\)\\n$";
    }
}

void TstCommandLine::endsAtOnce()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // Compares whole arguments, so just the rows that pass this path as an argument of its own are
    // skipped; the others need no installed SoundFont.
    if (args.contains(SmallSoundFont) && !QFile::exists(QFile::decodeName(SmallSoundFont)))
        QSKIP("timgm6mb-soundfont is not installed");

    QProcess program;
    program.setProcessEnvironment(environment(false));
    program.start("sh", rawArguments(QUAVORIN_PROGRAM, args));
    // A program that went on to run instead of ending would use up the ten seconds and fail here.
    QVERIFY(program.waitForFinished(10000));
    const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
    // Checked first, since after a crash the exit code means nothing. The two outputs come before
    // the code, so that a failing row shows what the program printed.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(QRegularExpression(out).match(stdOut).hasMatch(), qPrintable(stdOut));
    QVERIFY2(QRegularExpression(err).match(stdErr).hasMatch(), qPrintable(stdErr));
    QCOMPARE(program.exitCode(), status);
}

// Which SoundFont the program plays with: the option's, else the settings file's, else the
// default. The program runs until its device is ready, and says which one it loaded.
void TstCommandLine::choosesTheSoundFont_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QByteArray>("settings"); // the settings file's soundfont, none when null
    QTest::addColumn<QString>("loaded");      // a pattern for the SoundFont loaded
    QTest::addColumn<QString>("warning");     // a pattern for a line before it, or empty

    const QByteArray music = tree.path("music");
    const QString small = QRegularExpression::escape(QFile::decodeName(SmallSoundFont));
    // The default depends on what is installed, so the pattern takes any absolute path that does
    // not begin with the small SoundFont's. These rows therefore need a default other than that
    // one.
    const QString notSmall = "(?!" + small + ")/.*";
    QTest::newRow("the default") << QList<QByteArray>{music} << QByteArray() << notSmall
                                 << QString();
    QTest::newRow("--soundfont") << QList<QByteArray>{"--soundfont", SmallSoundFont, music}
                                 << QByteArray() << small << QString();
    QTest::newRow("--soundfont=FILE, no FOLDER")
        << QList<QByteArray>{"--soundfont=" + SmallSoundFont} << QByteArray() << small << QString();
    QTest::newRow("with Qt's own options")
        << QList<QByteArray>{"-platform", "offscreen", "--soundfont", SmallSoundFont,
                             "-style",    "Fusion",    music}
        << QByteArray() << small << QString();
    QTest::newRow("the settings file")
        << QList<QByteArray>{music} << SmallSoundFont << small << QString();
    // The settings file names a text file here. As no warning is expected, the row also shows that
    // the overridden setting draws no complaint.
    QTest::newRow("--soundfont over the settings file")
        << QList<QByteArray>{"--soundfont", SmallSoundFont} << tree.path("a file.txt") << small
        << QString();
    // Taken from the working folder the program starts in, before FOLDER becomes it.
    QTest::newRow("a relative --soundfont and a FOLDER")
        << QList<QByteArray>{"--soundfont",
                             QFile::encodeName(QDir::current().relativeFilePath(
                                 QFile::decodeName(SmallSoundFont))),
                             music}
        << QByteArray() << small << QString();
    // The good ones play and the bad are named, each in one line.
    QTest::newRow("a FILE that plays and one that does not")
        << QList<QByteArray>{tree.path("a file.txt"), tree.path("music/A/one.mid")} << QByteArray()
        << notSmall
        << "^quavorin: cannot play .*/a file\\.txt: not a MIDI file with a playable track$";
    // The same text file ends the program with status 2 when --soundfont names it; from the
    // settings file it costs one warning and the default is loaded.
    QTest::newRow("no SoundFont in the settings file")
        << QList<QByteArray>{music} << tree.path("a file.txt") << notSmall
        << "^quavorin: not a SoundFont: .*a file\\.txt \\(soundfont in .*/quavorin/"
           "quavorin\\.conf\\); playing with the default$";
    // 1048576 is 1024 * 1024 bytes, the 1M of the copy's name; the full size is left open.
    QTest::newRow("a damaged SoundFont in the settings file")
        << QList<QByteArray>{music} << tree.path("damaged/cut 1M.sf2") << notSmall
        << "^quavorin: damaged SoundFont: .*/cut 1M\\.sf2 \\(cut short at 1048576 of \\d+ "
           "bytes\\) \\(soundfont in .*/quavorin/quavorin\\.conf\\); playing with the default$";
}

void TstCommandLine::choosesTheSoundFont()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QByteArray, settings);
    QFETCH(QString, loaded);
    QFETCH(QString, warning);
    // Skips the whole test, including the rows that expect the default: the damaged copy, for one,
    // exists only if this file does.
    if (!QFile::exists(QFile::decodeName(SmallSoundFont)))
        QSKIP("timgm6mb-soundfont is not installed");

    QFile conf(QFile::decodeName(tree.path("config/quavorin/quavorin.conf")));
    // Truncated for each row, so no setting of the row before is left. A null value gives an empty
    // file, not a missing one.
    QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (!settings.isNull())
        conf.write("[General]\nsoundfont=" + settings + "\n");
    // Closed before the program starts, so that the text is written out by the time it is read.
    conf.close();

    QByteArray err;
    QVERIFY(runUntilLoaded(args, &err));

    const QStringList lines = QString::fromLocal8Bit(err).split('\n');
    const QRegularExpression loadedLine("^quavorin\\.sound: SoundFont " + loaded + " loaded$");
    QVERIFY2(lines.indexOf(loadedLine) >= 0, err.constData());
    // The program's own messages begin with "quavorin: ", while log lines have the category, as in
    // "quavorin.sound: ", so the search for an unexpected warning passes over the line about the
    // loaded SoundFont.
    if (!warning.isEmpty())
        QVERIFY2(lines.indexOf(QRegularExpression(warning)) >= 0, err.constData());
    else
        QVERIFY2(!err.contains("quavorin: "), err.constData());
}

// Something that is no file in the settings file's place: the program starts with the
// defaults and one warning, without opening it (a named pipe would wait for a writer, a device
// could be read without end), and leaves it as it was.
void TstCommandLine::unusableSettingsFile_data()
{
    // The word picks what unusableSettingsFile creates; one that is neither "fifo" nor "folder"
    // gives the link to /dev/zero.
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("a named pipe") << QByteArray("fifo");
    QTest::newRow("a folder") << QByteArray("folder");
    QTest::newRow("a link to a device") << QByteArray("device");
}

void TstCommandLine::unusableSettingsFile()
{
    QFETCH(QByteArray, kind);
    if (!QFile::exists(QFile::decodeName(SmallSoundFont)))
        QSKIP("timgm6mb-soundfont is not installed");
    const QByteArray conf = "config/quavorin/quavorin.conf";
    struct stat before;
    // lstat looks at the entry itself and does not follow a link, so a link left behind is found
    // and removed as such. Nothing there is fine too.
    if (::lstat(tree.path(conf).constData(), &before) == 0)
        QVERIFY(tree.remove(conf));
    QVERIFY(kind == "fifo"     ? tree.fifo(conf)
            : kind == "folder" ? tree.mkdir(conf)
                               : tree.symlink("/dev/zero", conf));
    // Read again, because the first call described what has just been removed, if anything.
    QVERIFY(::lstat(tree.path(conf).constData(), &before) == 0);

    QByteArray err;
    QVERIFY(runUntilLoaded({tree.path("music")}, &err));

    const QStringList lines = QString::fromLocal8Bit(err).split('\n');
    // Compares the complete list of the program's own messages, so a second warning fails as
    // surely as a missing one.
    QCOMPARE(lines.filter(QRegularExpression("^quavorin: ")),
             QStringList{"quavorin: the settings file " + QFile::decodeName(tree.path(conf)) +
                         " is not a regular file; using the defaults and saving no settings"});
    struct stat after;
    QVERIFY(::lstat(tree.path(conf).constData(), &after) == 0);
    // The mode holds the kind of entry as well as its permissions. The inode shows that it was not
    // replaced by another of the same kind.
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_ino, before.st_ino);
    // Leaves the place free for the next row and for refusedSoundFontSaysOneLine, which runs
    // without a settings file.
    QVERIFY(tree.remove(conf));
}

// A SoundFont laid out as one that FluidSynth refuses all the same: the window opens, and one
// line says so, with no other library's complaint after it (FluidSynth's other loaders, given
// the file, would print a GLib "CRITICAL" line).
void TstCommandLine::refusedSoundFontSaysOneLine()
{
    QVERIFY(tree.file("refused.sf2", soundFontFile(presetListBody(6, 3, 4, "bag back"))));
    QProcess program;
    program.setProcessEnvironment(environment(true));
    // Started here and not through runUntilLoaded, which waits for a SoundFont to be loaded; this
    // one never is.
    program.start("sh", rawArguments(QUAVORIN_PROGRAM, {"--soundfont", tree.path("refused.sf2"),
                                                        tree.path("music")}));
    QVERIFY(program.waitForStarted());
    QByteArray err;
    // The condition is evaluated again and again, and each time adds the newly read text to err,
    // so nothing read while waiting is lost.
    QTRY_VERIFY_WITH_TIMEOUT((err += program.readAllStandardError()).contains("silently\n"), 30000);
    // Still running, unlike with the damaged SoundFonts of endsAtOnce, which end the program with
    // status 2.
    QCOMPARE(program.state(), QProcess::Running);
    program.kill(); // by its process id
    QVERIFY(program.waitForFinished(10000));
    // Fetches what was printed after the awaited line, so that a late complaint from a library is
    // caught as well.
    err += program.readAllStandardError();
    QVERIFY2(err.contains("cannot load the SoundFont ") && !err.contains("CRITICAL"),
             err.constData());
}

QTEST_MAIN(TstCommandLine)
#include "tst_commandline.moc"
