#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The program's command line: quavorin [--soundfont FILE] [FILE...] [FOLDER]. It is read before the
// application object exists, so that --help, --version and a bad argument need no display.
// Qt's own options (-platform, -style, ...) are passed over here and left to Qt.
struct CommandLine
{
    enum class Outcome
    {
        Run,   // start the window
        Print, // print `text` on standard output and end with status 0
        Fail,  // print `text`, one line, on standard error and end with status 2
    };

    Outcome outcome = Outcome::Run;
    QByteArray text;
    QByteArray folder; // native bytes; empty: the working folder
    // Files to play at once, in this order, each once: absolute native paths.
    std::vector<QByteArray> files;
    // One line each for the paths given that can be neither played nor shown, while others
    // can: printed on standard error, and the program runs.
    QByteArray warnings;
    QString soundFont; // absolute; empty: the one from the settings, else the default
    // --even-loudness / --no-even-loudness for this run; unset: as the settings say.
    std::optional<bool> evenLoudness;

    // `arguments` are the native bytes of argv, the program's name first.
    static CommandLine parse(const QList<QByteArray>& arguments);
    static CommandLine parse(int argc, char** argv);

    // The SoundFont to play with: the option's, else the settings file's when that is a
    // SoundFont, else the default (empty). A settings entry that is no SoundFont, or one that
    // is damaged, is passed over with one line in `warning`. An empty `settingsPath`: no
    // settings file is read.
    QString chosenSoundFont(const QString& settingsPath, QString* warning) const;
};

// Keys of the settings file: even loudness on (a bool), the listener's volume (0 to 1).
inline const QString EvenLoudnessKey = QStringLiteral("sound/evenloudness");
inline const QString VolumeKey = QStringLiteral("sound/volume");

// The settings file, ~/.config/quavorin/quavorin.conf; the key "soundfont" names a SoundFont.
QString settingsFilePath();
// The settings file when it can be used: a regular file, or none yet. Empty, with one line in
// `warning`, when something else is there (a named pipe, a folder, a device): opening it could
// block or read without end, and writing to it would not keep the settings.
QString usableSettingsFile(QString* warning);
