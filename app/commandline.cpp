/*
 * Turns the program's arguments into a CommandLine: something to print, a failure with its text,
 * or what to play and show. Arguments are handled as bytes, since file names need not decode;
 * parse() drops Qt's own options, lets QCommandLineParser work on text, then goes back to the
 * bytes for paths. It reports through its result and does not print or exit itself. The settings
 * functions at the end find the SoundFont to use when none was given, and they warn where parse()
 * would fail.
 */
#include "commandline.h"

#include "logging.h"
#include "mmc.h"
#include "opening.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString SoundFontKey = QStringLiteral("soundfont");

QByteArray line(const QString& text)
{
    return QStringLiteral("quavorin: %1\n").arg(text).toLocal8Bit();
}

CommandLine failure(const QString& text)
{
    CommandLine c;
    c.outcome = CommandLine::Outcome::Fail;
    c.text = line(text);
    return c;
}

// Empty when `path` names a SoundFont, else what is wrong with it.
QString soundFontProblem(const QString& path)
{
    // The checks run from the plainest cause to the most particular, so the message names the real
    // one: missing, then unreadable, then wrong content.
    if (!QFileInfo::exists(path))
        return QStringLiteral("no such SoundFont file: %1").arg(path);
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return QStringLiteral("cannot read the SoundFont file %1 (%2)")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    QString why;
    if (Mmc::isSoundFont(path, &why))
        return {};
    // A reason left empty means the file is something else altogether; a reason given means a
    // SoundFont that is broken.
    if (why.isEmpty())
        return QStringLiteral("not a SoundFont: %1").arg(path);
    return QStringLiteral("damaged SoundFont: %1 (%2)").arg(path, why);
}

// The options that QApplication takes out of the command line itself, and whether each takes
// the next argument as its value. Qt reads them with one dash or two.
struct QtOption
{
    const char* name;
    bool value;
};
// The flag decides whether the following argument is skipped too. A wrong one would either swallow
// a file name or leave an option's value behind to be taken for a file.
constexpr QtOption QtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"session", true},
    {"display", true},
    {"geometry", true},
    {"title", true},
    {"icon", true},
    {"name", true},
    {"style", true},
    {"stylesheet", true},
    {"reverse", false},
    {"widgetcount", false},
    {"sync", false},
    {"nograb", false},
    {"dograb", false},
    {"testability", false},
    {"qmljsdebugger", false},
};

// How many arguments from `argument` on are one of Qt's options: 0, 1 or 2.
int qtOptionLength(const QByteArray& argument)
{
    if (!argument.startsWith('-'))
        return 0;
    // "-style fusion" gives 2 and "--style=fusion" gives 1, because a value attached with an
    // equals sign uses up no further argument. "--help" is not in the table and gives 0.
    QByteArray name = argument.mid(argument.startsWith("--") ? 2 : 1);
    const qsizetype equals = name.indexOf('=');
    const bool attached = equals >= 0;
    if (attached)
        name.truncate(equals);
    for (const QtOption& o : QtOptions) {
        if (name == o.name)
            return o.value && !attached ? 2 : 1;
    }
    return 0;
}

} // namespace

CommandLine CommandLine::parse(int argc, char** argv)
{
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    return parse(arguments);
}

CommandLine CommandLine::parse(const QList<QByteArray>& arguments)
{
    // The parser works on text, and a folder's name need not be text in the locale's
    // encoding: what does not decode and encode back unchanged goes through as a stand-in
    // that names its place, and the folder is taken from the bytes themselves.
    const QString standIn = QStringLiteral("\uE000%1");
    QStringList texts;
    // Index 0 is the program's name, which the parser expects first, so it is not tested as an
    // option.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // Qt's own, with its value: QApplication takes them, as it does after a "--" too.
        if (const int n = i > 0 ? qtOptionLength(arguments[i]) : 0) {
            // The loop adds the remaining 1. An option that lacks its value at the very end just
            // takes the index past the list, and the loop stops.
            i += n - 1;
            continue;
        }
        // In a UTF-8 locale a lone byte FF decodes to a replacement character, which encodes to
        // other bytes, so as argument 3 it travels as U+E000 followed by "3". The number counts in
        // the original list, so dropped Qt options do not shift it. An argument with a leading
        // dash keeps its text, or the parser would no longer see an option.
        const QString text = QString::fromLocal8Bit(arguments[i]);
        const bool exact = text.toLocal8Bit() == arguments[i];
        texts << (exact || arguments[i].startsWith('-') ? text : standIn.arg(i));
    }
    const auto native = [&](const QString& text) {
        bool ok = false;
        const qsizetype i = text.startsWith(QChar(0xE000)) ? text.mid(1).toLongLong(&ok) : -1;
        return ok && i >= 0 && i < arguments.size() ? arguments[i] : text.toLocal8Bit();
    };

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the MIDI and karaoke files of a folder's subfolders in random order, or the "
        "files given, each once, in their order."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption soundFont(
        QStringLiteral("soundfont"),
        QStringLiteral("Play with the SoundFont FILE (SF2 or SF3) instead of the default."),
        QStringLiteral("FILE"));
    const QCommandLineOption even(
        QStringLiteral("even-loudness"),
        QStringLiteral("Play every track at the same loudness, this time (otherwise as last "
                       "chosen with the context menu's \"Even loudness\"; at first on)."));
    const QCommandLineOption uneven(
        QStringLiteral("no-even-loudness"),
        QStringLiteral("Play every track at its file's own level, still kept from clipping, "
                       "this time."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(soundFont);
    parser.addOption(even);
    parser.addOption(uneven);
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("A MIDI or karaoke file to play at once; several play in the order given, "
                       "each once, and then the jukebox stops. With Quavorin running already, "
                       "the files are handed to it."),
        QStringLiteral("[FILE...]"));
    parser.addPositionalArgument(
        QStringLiteral("FOLDER"),
        QStringLiteral("The folder the lists show at start (default: the working folder)."),
        QStringLiteral("[FOLDER]"));

    // parse() returns false on an error, where process() would print and end the program.
    if (!parser.parse(texts))
        return failure(parser.errorText() + QStringLiteral(" Try 'quavorin --help'."));
    // Help, then version, come before the paths are looked at, so they work beside a bad file or
    // folder name.
    if (parser.isSet(help)) {
        CommandLine c;
        c.outcome = Outcome::Print;
        // Without an application object the parser cannot know the program's name.
        c.text = parser.helpText()
                     .replace(QStringLiteral("<executable_name>"), QStringLiteral("quavorin"))
                     .toLocal8Bit();
        return c;
    }
    if (parser.isSet(version)) {
        CommandLine c;
        c.outcome = Outcome::Print;
        c.text = QByteArrayLiteral("quavorin " QUAVORIN_VERSION "\n");
        return c;
    }

    CommandLine c;
    QList<QByteArray> paths;
    for (const QString& text : parser.positionalArguments())
        paths << native(text);
    if (!paths.isEmpty()) {
        const Opening given = Opening::of(paths, workingFolder());
        if (given.folders.size() > 1)
            return failure(QStringLiteral("one FOLDER at most, %1 given. Try 'quavorin --help'.")
                               .arg(given.folders.size()));
        // One line for each problem. They become warnings when something usable is left among the
        // paths, and the text of the failure when nothing is.
        QByteArray lines;
        for (const QString& problem : given.problems)
            lines += line(problem);
        // Nothing that can be played or shown: as any other bad argument.
        if (given.empty()) {
            CommandLine f;
            f.outcome = Outcome::Fail;
            f.text = lines;
            return f;
        }
        c.warnings = lines;
        c.files = given.files;
        if (!given.folders.empty())
            c.folder = given.folders.front();
    }
    if (parser.isSet(soundFont)) {
        const QString path = QString::fromLocal8Bit(native(parser.value(soundFont)));
        if (const QString problem = soundFontProblem(path); !problem.isEmpty())
            return failure(problem);
        // Made absolute now: the working folder changes to FOLDER before it is loaded.
        c.soundFont = QFileInfo(path).absoluteFilePath();
    }
    if (parser.isSet(even) && parser.isSet(uneven))
        return failure(QStringLiteral("--even-loudness and --no-even-loudness contradict each "
                                      "other. Try 'quavorin --help'."));
    // Assigned only when one of the two was given; the contradiction is ruled out above, so "even"
    // not being set means the other one is. Otherwise the field keeps its initial value.
    if (parser.isSet(even) || parser.isSet(uneven))
        c.evenLoudness = parser.isSet(even);
    return c;
}

// The command line wins over the settings, and its file was already checked in parse(). An empty
// settings path, as usableSettingsFile() returns for an unusable file, means that no settings are
// read. A bad file named in the settings does not stop the program: the result is empty and
// `warning`, which must not be null, says why.
QString CommandLine::chosenSoundFont(const QString& settingsPath, QString* warning) const
{
    if (!soundFont.isEmpty() || settingsPath.isEmpty())
        return soundFont;
    const QString path =
        QSettings(settingsPath, QSettings::IniFormat).value(SoundFontKey).toString();
    if (path.isEmpty())
        return {};
    if (const QString problem = soundFontProblem(path); !problem.isEmpty()) {
        *warning = QStringLiteral("%1 (%2 in %3); playing with the default")
                       .arg(problem, SoundFontKey, settingsPath);
        return {};
    }
    // A relative path in the settings is resolved against the working folder at the time of this
    // call.
    return QFileInfo(path).absoluteFilePath();
}

// Where QSettings keeps the program's settings, found without a QSettings object, which would
// read the file at once.
QString settingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/quavorin/quavorin.conf");
}

// Tested before any QSettings opens the path, since reading a named pipe, for example, could wait
// forever. stat() follows links, so a link to a regular file is accepted. If stat() fails, as it
// does when there is no file yet, the path is returned all the same, and the file can be created
// on saving.
QString usableSettingsFile(QString* warning)
{
    QString path = settingsFilePath();
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode))
        return path;
    *warning = QStringLiteral("the settings file %1 is not a regular file; using the defaults "
                              "and saving no settings")
                   .arg(path);
    return {};
}
