#pragma once

#include "Platform/ByteBudget.h"

#include <QtGlobal>
#include <atomic>

// The memory that decodes of pictures from outside may hold together.
// Another device's blobs, real-time images, pages' images and thumbnails
// arrive on several threads at once (four blob fetches and a task per core
// beside them), and one picture under the pixel cap may decode to 1 GiB: a
// few at a time would take the process to gigabytes.
//
// Two lanes, each served first come, first served, so nothing waits for
// ever and nothing that fits is turned away:
// - large decodes (over smallDecodeBytes) share largeLaneBytes, enough for
//   the largest picture allowed, so one such picture decodes at a time
//   (smaller large ones side by side);
// - small decodes share smallLaneBytes and never wait behind a large one.
// A decode larger than its lane runs once the lane is empty.
class ImageDecodeBudget {
public:
    // Up to this a decode is small: a 4K picture even at 16 bits a channel
    // (3840x2160x8, 63.3 MiB), a 5K screen's at 8 bits.
    static constexpr qint64 defaultSmallDecodeBytes = 64ll * 1024 * 1024;
    // The largest picture taken in: 16384x8192 pixels of 8 bytes.
    static constexpr qint64 defaultLargeLaneBytes = 1024ll * 1024 * 1024;
    // Four small decodes of the largest small size at once.
    static constexpr qint64 defaultSmallLaneBytes = 4 * defaultSmallDecodeBytes;

    // The lanes' sizes; tests set smaller ones.
    std::atomic<qint64> smallDecodeBytes{defaultSmallDecodeBytes};
    std::atomic<qint64> largeLaneBytes{defaultLargeLaneBytes};
    std::atomic<qint64> smallLaneBytes{defaultSmallLaneBytes};

    static ImageDecodeBudget& shared();

    // Bytes held in the budget until it ends or is released. Movable.
    using Permit = ByteBudget::Permit;

    // Waits until `bytes` fit in their lane, after every decode that
    // asked before in that lane.
    Permit acquire(qint64 bytes);

    // Bytes held now, both lanes together.
    qint64 heldBytes() const;
    // Decodes waiting for their bytes now.
    int waiting() const;

private:
    ByteBudget m_large;
    ByteBudget m_small;
};
