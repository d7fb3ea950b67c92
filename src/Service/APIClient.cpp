#include "APIClient.h"

APIClient& APIClient::shared()
{
    static auto* instance = new APIClient;
    return *instance;
}

QFuture<bool> APIClient::attemptTokenRefresh()
{
    return QtFuture::makeReadyFuture(false);
}
