#include "PamPasswordCheck.h"

#include "Platform/SecureBytes.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers hidden prompts with the password; PAM frees (and its modules wipe)
// the copies handed over.
int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* appData)
{
    if (count <= 0 || !messages || !responses)
        return PAM_CONV_ERR;
    const auto* password = static_cast<const SecureBytes*>(appData);
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    bool failed = false;
    for (int i = 0; i < count && !failed; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: {
            auto* copy = static_cast<char*>(std::malloc(password->size() + 1));
            if (!copy) {
                failed = true;
                break;
            }
            if (password->size() > 0)
                std::memcpy(copy, password->data(), password->size());
            copy[password->size()] = '\0';
            replies[i].resp = copy;
            break;
        }
        case PAM_TEXT_INFO:
        case PAM_ERROR_MSG:
            break;
        default:
            // A visible prompt asks for something other than the password
            // (a second factor, a user name): nothing here can answer it.
            failed = true;
        }
    }
    if (failed) {
        for (int i = 0; i < count; ++i) {
            if (char* resp = replies[i].resp) {
                std::memset(resp, 0, std::strlen(resp));
                std::free(resp);
            }
        }
        std::free(replies);
        return PAM_CONV_ERR;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

} // namespace

PamPasswordCheck::Result PamPasswordCheck::check(const QString& service, const QString& user,
                                                 const SecureBytes& password, QString* detail)
{
    const QByteArray serviceName = service.toUtf8();
    const QByteArray userName = user.toUtf8();
    pam_conv conversation{&converse, const_cast<SecureBytes*>(&password)};
    pam_handle_t* handle = nullptr;
    int status = pam_start(serviceName.constData(), userName.constData(), &conversation, &handle);
    if (status != PAM_SUCCESS) {
        // No stack for the service (not even "other") or no memory.
        if (detail)
            *detail = QString::fromUtf8(pam_strerror(handle, status));
        if (handle)
            pam_end(handle, status);
        return Result::unavailable;
    }
    status = pam_authenticate(handle, 0);
    if (detail)
        *detail = status == PAM_SUCCESS ? QString() : QString::fromUtf8(pam_strerror(handle, status));
    pam_end(handle, status);

    switch (status) {
    case PAM_SUCCESS:
        return Result::accepted;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_USER_UNKNOWN:
        return Result::unavailable;
    default:
        // PAM_AUTH_ERR and every other failure (a conversation we could not
        // answer, a module that would not load) count as a wrong entry:
        // none of them shows that the account cannot be checked.
        return Result::rejected;
    }
}

QString PamPasswordCheck::currentUserName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}
