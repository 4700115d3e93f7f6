#include "mmc.h"

// Placeholder until the sequencer lands: a device that never opens anything.
struct Mmc::Impl
{
    QByteArray fileName;
};

Mmc::Mmc(QObject* parent) : Mmc(Options{}, parent) {}
Mmc::Mmc(const Options&, QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}
Mmc::~Mmc() = default;

void Mmc::setTimeFormat(qint32) {}
void Mmc::setFileName(const QByteArray& path) { d->fileName = path; }
QByteArray Mmc::FileName() const { return d->fileName; }
void Mmc::setCommand(const QString&) {}
void Mmc::setFrom(qint32) {}
qint32 Mmc::Mode() const { return ModeNotOpen; }
qint32 Mmc::Length() const { return 0; }
qint32 Mmc::Position() const { return 0; }
void Mmc::advance(int) {}
int Mmc::sampleRate() const { return 44100; }
