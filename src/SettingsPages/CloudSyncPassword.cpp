#include "CloudSyncViewController.h"

#include "KeyChangeQueue.h"
#include "PasswordChange.h"

// The password change: read the request, queue the change, answer.

void CloudSyncViewController::handleChangePassword(const QJsonObject& body)
{
    std::optional<PasswordChange> change = PasswordChange::fromRequest(body);
    if (!change) {
        reply(PasswordChange::replyFunction(), PasswordChange::missingFieldsReply());
        return;
    }
    whenFinished(PasswordChange::start(std::move(*change), KeyChangeServices::shared(), KeyChangeQueue::shared()),
                 [this](const QFuture<QJsonArray>& finished) {
                     reply(PasswordChange::replyFunction(), KeyChangeQueue::result(finished));
                 });
}
