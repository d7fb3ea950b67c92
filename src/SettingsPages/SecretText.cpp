/*
 * Overwrites the characters with OPENSSL_cleanse, which the optimiser does not drop, before
 * emptying the text.
 */
#include "SecretText.h"

#include <openssl/crypto.h>

void SecretText::wipe(QString& text)
{
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), std::size_t(text.size()) * sizeof(QChar));
    text.clear();
}
