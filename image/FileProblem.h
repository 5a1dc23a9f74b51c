// Why a file cannot be read, in plain words, for the messages that refuse it.
#pragma once

#include <QString>

// Why the file at path cannot be read, or an empty text when it can.
QString fileProblem(const QString &path);
