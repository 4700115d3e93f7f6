#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// QProcess passes arguments only as text, and a folder's name need not be text. These are the
// arguments of `sh` that run `program` with `args` byte for byte, each made by printf:
//   process.start("sh", rawArguments(program, {"--soundfont", font, "caf\xE9"}));
inline QStringList rawArguments(const QString& program, const QList<QByteArray>& args)
{
    QString command = QStringLiteral("exec \"$0\"");
    for (const QByteArray& arg : args) {
        QString octal;
        for (const char c : arg)
            octal += QStringLiteral("\\%1").arg(uint(uchar(c)), 3, 8, QChar('0'));
        command += QStringLiteral(" \"$(printf '%1')\"").arg(octal);
    }
    return {QStringLiteral("-c"), command, program};
}
