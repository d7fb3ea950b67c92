#pragma once

#include <QString>
#include <optional>

// Texts that held a secret (a password, a recovery code, a pairing link)
// are overwritten once used.
class SecretText {
public:
    // Overwrites the characters and empties the text. A text that shares
    // its storage gets its own copy first, and only that copy is wiped:
    // wipe every holder.
    static void wipe(QString& text);
    static void wipe(std::optional<QString>& text)
    {
        if (text)
            wipe(*text);
    }
};
