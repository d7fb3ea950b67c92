#pragma once

#include <QtGlobal>

// The keychain's status codes, with the values the other platform gives
// them, because stored results and the layers above compare against them.
using OSStatus = qint32;

namespace KeychainStatus {
constexpr OSStatus success = 0;
constexpr OSStatus itemNotFound = -25300;
constexpr OSStatus duplicateItem = -25299;
// The keychain cannot be reached at all (no Secret Service, no session bus).
constexpr OSStatus notAvailable = -25291;
// Answering would need the user (a locked collection); nothing prompts here.
constexpr OSStatus interactionNotAllowed = -25308;
// The protected store refuses this process.
constexpr OSStatus missingEntitlement = -34018;
// The keychain answered, but not with bytes.
constexpr OSStatus decode = -26275;
// Used above for bytes that did not read back.
constexpr OSStatus io = -36;
} // namespace KeychainStatus
