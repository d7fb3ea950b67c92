#include "ClipboardManager.h"

#include "Platform/Dispatch.h"

ClipboardManager::~ClipboardManager() = default;
