#!/usr/bin/env python3
"""Checks, with Python's `cryptography` package, what our C++ wrappers wrote:

    python3 check_crypto_interop.py written.json

Opens every AES-GCM box, sealed text and sealed JSON object, verifies every
Ed25519 signature, recomputes every public key, shared secret and derived
key, and re-encodes every Base64 text. Prints one line "checked
<kind>=<count> ..." for the kinds present and exits 0 when all of it
agrees; otherwise prints each disagreement and exits 1. Bytes are hex.
"""

import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

failures = []


def check(kind, index, condition, what):
    if not condition:
        failures.append(f"{kind}[{index}]: {what}")


def raw_public(private_key):
    return private_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def check_aes_gcm(index, row):
    key, aad, box = (bytes.fromhex(row[name]) for name in ("key", "aad", "box"))
    plaintext = bytes.fromhex(row["plaintext"])
    check("aesGcm", index, len(box) == len(plaintext) + 28, "box is not 28 bytes longer than its plaintext")
    try:
        opened = AESGCM(key).decrypt(box[:12], box[12:], aad if aad else None)
        check("aesGcm", index, opened == plaintext, "opens to other bytes")
    except Exception as error:  # noqa: BLE001 - any refusal is a failure here
        check("aesGcm", index, False, f"does not open: {error!r}")


def open_sealed_text(kind, index, row):
    """The plaintext of "<prefix><standard base64 of nonce ‖ ciphertext ‖ tag>"."""
    key, prefix, sealed = bytes.fromhex(row["key"]), row["prefix"], row["sealed"]
    check(kind, index, sealed.startswith(prefix), f"does not begin with {prefix!r}")
    try:
        box = base64.b64decode(sealed[len(prefix):], validate=True)
        return AESGCM(key).decrypt(box[:12], box[12:], None)
    except Exception as error:  # noqa: BLE001 - any refusal is a failure here
        check(kind, index, False, f"does not open: {error!r}")
        return None


def check_sealed_text(index, row):
    opened = open_sealed_text("sealedText", index, row)
    if opened is not None:
        check("sealedText", index, opened == row["text"].encode(), "opens to another text")


def check_sealed_json(index, row):
    opened = open_sealed_text("sealedJSON", index, row)
    if opened is not None:
        check("sealedJSON", index, json.loads(opened.decode()) == row["object"], "opens to another object")


def check_ed25519(index, row):
    seed, public, message, signature = (bytes.fromhex(row[name])
                                        for name in ("seed", "publicKey", "message", "signature"))
    key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    check("ed25519", index, raw_public(key) == public, "public key differs")
    check("ed25519", index, key.sign(message) == signature, "signature differs")
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
    except InvalidSignature:
        check("ed25519", index, False, "signature does not verify")


def check_x25519(index, row):
    private, public, peer_private, peer_public, shared = (
        bytes.fromhex(row[name]) for name in ("private", "publicKey", "peerPrivate", "peerPublicKey", "sharedSecret"))
    key = x25519.X25519PrivateKey.from_private_bytes(private)
    peer = x25519.X25519PrivateKey.from_private_bytes(peer_private)
    check("x25519", index, raw_public(key) == public, "public key differs")
    check("x25519", index, raw_public(peer) == peer_public, "peer public key differs")
    check("x25519", index, key.exchange(peer.public_key()) == shared, "shared secret differs")
    check("x25519", index, peer.exchange(key.public_key()) == shared, "peer's shared secret differs")


def check_p256(index, row):
    scalar, public = bytes.fromhex(row["scalar"]), bytes.fromhex(row["publicKey"])
    key = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())
    expected = key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    check("p256", index, len(scalar) == 32 and public == expected, "public key differs")


def check_derivation(index, row):
    password, salt, info, key = (bytes.fromhex(row[name]) for name in ("password", "salt", "info", "key"))
    material = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                          iterations=row["iterations"]).derive(password)
    check("derivation", index, material.hex() == row["material"], "PBKDF2 output differs")
    derived = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(material)
    check("derivation", index, derived == key, "HKDF output differs")


def check_base64(index, row):
    data = bytes.fromhex(row["bytes"])
    check("base64", index, base64.b64encode(data).decode() == row["standard"], "standard text differs")
    url = base64.urlsafe_b64encode(data).decode().rstrip("=")
    check("base64", index, url == row["urlUnpadded"], "unpadded base64url text differs")
    check("base64", index, base64.b64decode(row["standard"], validate=True) == data, "standard text decodes wrong")


CHECKS = {
    "aesGcm": check_aes_gcm,
    "ed25519": check_ed25519,
    "x25519": check_x25519,
    "p256": check_p256,
    "derivation": check_derivation,
    "base64": check_base64,
    "sealedText": check_sealed_text,
    "sealedJSON": check_sealed_json,
}


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        written = json.load(source)
    counts = []
    for kind, check_row in CHECKS.items():
        if kind not in written:
            continue
        rows = written[kind]
        for index, row in enumerate(rows):
            check_row(index, row)
        counts.append(f"{kind}={len(rows)}")
    for failure in failures:
        print(failure)
    print("checked " + " ".join(counts))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
