#pragma once

#include <QString>

// The 72 third-party MIDI conformance files, kept outside the repository: the folder named by
// QUAVORIN_CONFORMANCE_DIR (by default ../shared/midi-conformance beside the clone).
QString conformanceDir();

// Without that folder the cases that read it are skipped, except in CI (CI set), where the
// folder must be there and those cases fail.
bool skipConformance();
// The reason given for the skip.
const char* conformanceMissing();
