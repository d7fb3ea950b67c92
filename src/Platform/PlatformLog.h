#pragma once

#include <QString>
#include <source_location>

// How the platform layer writes to the application's debug log without
// depending on it: the logger installs itself as the sink, and until it does
// (a tool or test that never creates it) lines go to Qt's warning output.
namespace PlatformLog {

using Sink = void (*)(const QString& message, const char* file, const char* function, int line);

void setSink(Sink sink);
void write(const QString& message, const char* file, const char* function, int line);

} // namespace PlatformLog

#define PLATFORM_LOG(message) \
    ::PlatformLog::write((message), __FILE__, std::source_location::current().function_name(), __LINE__)
