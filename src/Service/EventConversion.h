#pragma once

#include "Database/EventRecord.h"
#include "SyncEvent.h"
#include "SyncEventPayload.h"

#include <optional>

class FieldSealer;

// Turns local event rows into what this device sends and received events
// into rows, sealing content and metadata on the way out and opening them on
// the way in. Stateless; what it does depends on the sealer's key state at
// the moment of the call.
class EventConversion {
public:
    // Sealed metadata: an object holding only this key, whose value is the
    // sealed compact JSON of the whole metadata object.
    static inline const QString encryptedMetadataKey = QStringLiteral("_encrypted");

    // Nothing when the row must not be sent now, and the caller leaves it
    // unsynced:
    // - with a content key, when the metadata or the content cannot be
    //   sealed (a row never goes out with its content dropped, or peers
    //   would lose it once it is marked synced);
    // - without one, at key version 2 or more (such accounts never send
    //   plain text).
    // With a key, content already sealed ("e2ee:v…") goes out unchanged and
    // "encrypted" is true. Without one, content and metadata go plain and
    // metadata booleans go out as 1 and 0 at every depth, as the other
    // devices expect. Metadata text that is not a JSON object goes as {}.
    // "created_at" is UTC, whole seconds, "Z".
    static std::optional<SyncEventPayload> makeSyncEventPayload(const EventRecord& row, FieldSealer& sealer);

    // Never fails. An event flagged encrypted is opened when a key is held;
    // what does not open is kept sealed and the row flagged encrypted, so the
    // unlock pass can open it later. Metadata without "_encrypted" is kept as
    // received. Unparsable dates fall back to now (created) and to the
    // created date (updated). The row comes synced, with `originSeq` 0 for
    // the store to number.
    static EventRecord makeEventRecord(const SyncEvent& event, FieldSealer& sealer);

    // Whether a text is in a sealed form.
    static bool isSealed(const std::optional<QString>& text);
};
