#pragma once

#include "Shell/HelperClient.h"

#include <QObject>

// A page bridge's place among the companion helper link's receivers (the
// link holds QObjects, weakly). Pages do not take helper messages yet, so
// what it hears goes nowhere.
class BridgeHelperReceiver : public QObject, public HelperClientDelegate {};
