/*
 * Hands out one client for the whole process, created on first use, whose connect and send calls
 * do nothing, and builds the token file's path inside the application support directory.
 */
#include "HelperClient.h"

#include "Platform/AppPaths.h"

// Placeholder until the link lands: no socket, nothing sent.
struct HelperClient::Impl {};

HelperClient& HelperClient::shared()
{
    static HelperClient client;
    return client;
}

HelperClient::HelperClient() : d(std::make_unique<Impl>()) {}
HelperClient::~HelperClient() = default;

void HelperClient::addDelegate(QObject*) {}
void HelperClient::connect() {}
void HelperClient::send(const QString&) {}
void HelperClient::sendRaw(const QString&) {}

QString HelperClient::tokenFilePath()
{
    return AppPaths::applicationSupportDirectory() + "/helper_token";
}
