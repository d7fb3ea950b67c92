#include "SyncService.h"

void SyncService::fetchEnvelopeBlob(const QString&, const SyncEvent&, int) {}
