#include "SyncService.h"

void SyncService::pushUnsyncedOps() {}
