// What the fuzz targets of files share: a fault said and the run ended, and a folder of their
// own for the files they write.
#pragma once

#include <QByteArray>
#include <QDir>

#include <cstdio>
#include <cstdlib>

// Ends the run with `fault` unless `ok`: libFuzzer keeps the input.
inline void fuzzCheck(bool ok, const char* target, const char* fault)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", target, fault);
        std::abort();
    }
}

// A new folder in the temporary folder, for the files of one run.
inline QByteArray fuzzFolder(const char* target)
{
    QByteArray dir = QDir::tempPath().toLocal8Bit() + '/' + target + ".XXXXXX";
    fuzzCheck(::mkdtemp(dir.data()) != nullptr, target, "cannot make a folder for its files");
    return dir;
}
