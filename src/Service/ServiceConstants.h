#pragma once

#include <QString>

// Values this application shares with the service and the other devices.
// The client and the test service both read them from here.
namespace ServiceConstants {

// The service's built-in server address, used while `SyncServerURL` is unset.
inline const QString builtInServerURL = QStringLiteral("https://sync.zephraxis.app");

// Where the crash-report client would deliver its reports: the service's
// crash-report ingest endpoint on the built-in server.
inline const QString crashReportAddress = builtInServerURL + QStringLiteral("/crash-reports/ingest");

// The first field (16 ASCII bytes) of every message signed with a device's identity key.
inline const QByteArray signatureContextLabel = QByteArrayLiteral("zephraxis-sig-v1");

// The byte after the label in a signed REST request. Every other message
// signed with the identity key (the channel's identity proof) uses another
// value, so a request signature can never pass for one of them.
inline constexpr char requestSignaturePurpose = 0x02;

// The byte after the label in the channel's identity proof.
inline constexpr char identityProofPurpose = 0x03;

// The HKDF info of password-derived content keys (16 ASCII characters): the same on every device.
inline const QString hkdfInfo = QStringLiteral("zephraxis-dek-v1");

} // namespace ServiceConstants
