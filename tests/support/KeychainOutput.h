#pragma once

// How keychain answers print in failed comparisons (cases and statuses,
// never bytes).

#include "Keys/KeyLoadError.h"
#include "Platform/KeychainRead.h"

#include <QByteArray>

inline char* toString(const KeychainRead& read)
{
    return qstrdup(read.description().toUtf8().constData());
}

inline char* toString(const KeyLoadError& error)
{
    return qstrdup(error.description().toUtf8().constData());
}
