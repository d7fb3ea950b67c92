#pragma once

// The process's picture decode budget with its large lane lowered to one
// 16-bit picture of `side` x `side` pixels, so a few such small pictures
// show what a few of the largest would do; the budget's own figures come
// back at the end of the scope.

#include "Clipboard/ImageDecodeBudget.h"

class LoweredDecodeBudget {
public:
    explicit LoweredDecodeBudget(int side) : oneDecode(qint64(side) * side * 8)
    {
        ImageDecodeBudget& budget = ImageDecodeBudget::shared();
        budget.smallDecodeBytes = oneDecode / 8;
        budget.largeLaneBytes = oneDecode;
    }
    ~LoweredDecodeBudget()
    {
        ImageDecodeBudget& budget = ImageDecodeBudget::shared();
        budget.smallDecodeBytes = ImageDecodeBudget::defaultSmallDecodeBytes;
        budget.largeLaneBytes = ImageDecodeBudget::defaultLargeLaneBytes;
    }
    LoweredDecodeBudget(const LoweredDecodeBudget&) = delete;
    LoweredDecodeBudget& operator=(const LoweredDecodeBudget&) = delete;

    // What one such picture takes to decode.
    const qint64 oneDecode;
};
