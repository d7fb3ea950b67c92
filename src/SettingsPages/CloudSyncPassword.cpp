/*
 * Turns the page's request into a queued password change and sends the outcome back, or answers at
 * once when the request lacks fields.
 */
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
    const PageReply answer = pageReply();
    // The closure holds its own copy of the PageReply, since the result can arrive after this
    // handler has returned.
    answer.whenFinished(PasswordChange::start(std::move(*change), KeyChangeServices::shared(), KeyChangeQueue::shared()),
                        [answer](const QFuture<QJsonArray>& finished) {
                            answer.now(PasswordChange::replyFunction(), KeyChangeQueue::result(finished));
                        });
}
