#!/usr/bin/env python3
"""Writes the known-answer vectors that TestCrypto checks our OpenSSL
wrappers against, computed by an independent implementation (the Python
`cryptography` package).

    python3 crypto_vectors.py [output.json]

Without an argument the JSON goes to standard output. Every input is fixed
(derived from a label by SHA-256), so the output is the same on every run;
TestCryptoInterop regenerates it and compares it with the checked-in file.
Bytes are written as lower-case hex.
"""

import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# The group order of P-256.
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def fixed(label, size):
    """`size` bytes that depend only on `label`."""
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:size]


def pbkdf2(password, salt, iterations, length):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=length, salt=salt,
                      iterations=iterations).derive(password)


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length,
                salt=salt if salt else None, info=info).derive(ikm)


def raw_public(private_key):
    return private_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def sha256_vectors():
    inputs = [b"", b"abc", fixed("sha256-long", 1000)]
    return [{"input": data.hex(), "digest": hashlib.sha256(data).hexdigest()} for data in inputs]


def pbkdf2_vectors():
    cases = [
        ("password", b"salt", 1, 32),
        ("password", b"salt", 2, 32),
        ("correct horse battery staple", fixed("pbkdf2-salt", 16), 1000, 32),
        ("pässwörd ✓", fixed("pbkdf2-salt-utf8", 32), 10, 64),
        ("", fixed("pbkdf2-empty", 16), 5, 32),
        ("short salt", b"", 3, 20),
    ]
    return [{"password": password, "salt": salt.hex(), "iterations": iterations, "length": length,
             "output": pbkdf2(password.encode(), salt, iterations, length).hex()}
            for password, salt, iterations, length in cases]


def hkdf_vectors():
    cases = [
        (fixed("hkdf-ikm-1", 22), fixed("hkdf-salt-1", 13), fixed("hkdf-info-1", 10), 42),
        (fixed("hkdf-ikm-2", 32), b"", b"sixteen-byte-lbl", 32),
        (fixed("hkdf-ikm-3", 80), fixed("hkdf-salt-3", 80), fixed("hkdf-info-3", 80), 82),
        (fixed("hkdf-ikm-4", 32), b"", b"", 32),
        (fixed("hkdf-ikm-5", 32), bytes(32), b"zero salt equals none", 32),
        (fixed("hkdf-ikm-6", 32), fixed("hkdf-salt-6", 32), b"long", 255 * 32),
    ]
    return [{"ikm": ikm.hex(), "salt": salt.hex(), "info": info.hex(), "length": length,
             "okm": hkdf(ikm, salt, info, length).hex()}
            for ikm, salt, info, length in cases]


def content_key_vectors():
    """key = HKDF-SHA256(PBKDF2-HMAC-SHA256(password, salt, iterations, 32),
    no salt, info, 32): the password-derived content key. Only the first
    row runs the production count of 600,000 iterations."""
    cases = [
        ("Tr0ub4dor&3 – сложный", fixed("content-salt-600k", 16), 600000, b"KAT-content-key1"),
        ("hunter2", fixed("content-salt-1000", 16), 1000, b"KAT-content-key1"),
        ("hunter2", fixed("content-salt-1000", 16), 1000, b"KAT-content-key2"),
    ]
    rows = []
    for password, salt, iterations, info in cases:
        material = pbkdf2(password.encode(), salt, iterations, 32)
        rows.append({"password": password, "salt": salt.hex(), "iterations": iterations,
                     "info": info.decode(), "key": hkdf(material, b"", info, 32).hex()})
    return rows


def aes_gcm_vectors():
    blob_header = b"ZPX1" + (7).to_bytes(4, "big") + b"\x01"
    cases = [
        ("text without aad", fixed("gcm-key-1", 32), fixed("gcm-nonce-1", 12), "Hello, world!".encode(), b""),
        ("empty plaintext", fixed("gcm-key-2", 32), fixed("gcm-nonce-2", 12), b"", b""),
        ("one byte", fixed("gcm-key-3", 32), fixed("gcm-nonce-3", 12), b"x", b""),
        ("2 KB", fixed("gcm-key-4", 32), fixed("gcm-nonce-4", 12), fixed("gcm-plain-4", 2048), b""),
        ("blob header as aad", fixed("gcm-key-5", 32), fixed("gcm-nonce-5", 12), fixed("gcm-plain-5", 100),
         blob_header),
        ("aad with empty plaintext", fixed("gcm-key-6", 32), fixed("gcm-nonce-6", 12), b"", fixed("gcm-aad-6", 33)),
        ("utf-8 text", fixed("gcm-key-7", 32), fixed("gcm-nonce-7", 12), "Grüße 👋".encode(), b""),
    ]
    rows = []
    for name, key, nonce, plaintext, aad in cases:
        box = nonce + AESGCM(key).encrypt(nonce, plaintext, aad if aad else None)
        rows.append({"name": name, "key": key.hex(), "nonce": nonce.hex(), "plaintext": plaintext.hex(),
                     "aad": aad.hex(), "box": box.hex()})
    return rows


def b64(data):
    return base64.b64encode(data).decode()


def seal(key, nonce, plaintext, aad=None):
    """The combined box nonce ‖ ciphertext ‖ tag."""
    return nonce + AESGCM(key).encrypt(nonce, plaintext, aad)


def compact_json(value):
    """JSON as the application writes it: no white space, names sorted."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def sealed_vectors():
    """Every sealed form devices of an account exchange: sealed texts with
    their version prefix, the epoch text form, sealed JSON objects and
    "ZPX1" blobs (the 9 header bytes authenticated)."""
    texts = []
    for name, version, prefix, text in [
        ("v1", 1, "e2ee:v1:", "Hello from the password era"),
        ("v2", 2, "e2ee:v2:", "Grüße vom Gerät 👋"),
        ("v2 empty text", 2, "e2ee:v2:", ""),
        ("v3", 3, "e2ee:v3:", "sealed under the third key"),
        ("v12", 12, "e2ee:v12:", fixed("sealed-text-long", 700).hex()),
    ]:
        key, nonce = fixed(f"sealed-key-{name}", 32), fixed(f"sealed-nonce-{name}", 12)
        texts.append({"name": name, "keyVersion": version, "key": key.hex(), "nonce": nonce.hex(), "text": text,
                      "sealed": prefix + b64(seal(key, nonce, text.encode()))})

    epoch_texts = []
    for name, epoch, text in [
        ("epoch 7", 7, "from the phone"),
        ("epoch 0", 0, "password era, epoch form"),
        ("epoch 1 empty", 1, ""),
        ("largest epoch", 2147483647, "last signed epoch"),
    ]:
        key, nonce = fixed(f"epoch-key-{name}", 32), fixed(f"epoch-nonce-{name}", 12)
        epoch_texts.append({"name": name, "epoch": epoch, "key": key.hex(), "nonce": nonce.hex(), "text": text,
                            "sealed": f"e2ee:v3:{epoch}:" + b64(seal(key, nonce, text.encode()))})

    objects = []
    for name, version, prefix, value in [
        ("metadata v2", 2, "e2ee:v2:", {"app": "Safari", "count": 3, "pinned": True, "title": "Grüße"}),
        ("nested v1", 1, "e2ee:v1:", {"a": [1, "two", None, False], "b": {"c": {"d": -4}}, "e": ""}),
        ("empty object v3", 3, "e2ee:v3:", {}),
    ]:
        key, nonce = fixed(f"json-key-{name}", 32), fixed(f"json-nonce-{name}", 12)
        text = compact_json(value)
        objects.append({"name": name, "keyVersion": version, "key": key.hex(), "nonce": nonce.hex(), "object": value,
                        "json": text, "sealed": prefix + b64(seal(key, nonce, text.encode()))})

    blobs = []
    for name, epoch, flag, plaintext in [
        ("image", 7, 1, fixed("blob-plain-image", 1000)),
        ("empty, 37 bytes", 1, 0, b""),
        ("epoch 0, high flag", 0, 0x80, fixed("blob-plain-0", 100)),
        ("epoch above 255", 0x01020304, 2, b"big-endian epoch"),
    ]:
        key, nonce = fixed(f"blob-key-{name}", 32), fixed(f"blob-nonce-{name}", 12)
        header = b"ZPX1" + epoch.to_bytes(4, "big") + bytes([flag])
        blobs.append({"name": name, "epoch": epoch, "flag": flag, "key": key.hex(), "nonce": nonce.hex(),
                      "plaintext": plaintext.hex(), "blob": (header + seal(key, nonce, plaintext, header)).hex()})

    return {"texts": texts, "epochTexts": epoch_texts, "json": objects, "blobs": blobs}


def ed25519_vectors():
    cases = [
        (fixed("ed25519-seed-1", 32), b""),
        (fixed("ed25519-seed-2", 32), b"abc"),
        (fixed("ed25519-seed-3", 32), fixed("ed25519-message-3", 1000)),
        (bytes(32), b"all-zero seed"),
    ]
    rows = []
    for seed, message in cases:
        key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        rows.append({"seed": seed.hex(), "publicKey": raw_public(key).hex(), "message": message.hex(),
                     "signature": key.sign(message).hex()})
    return rows


def x25519_vectors():
    rows = []
    for index in range(1, 4):
        private = fixed(f"x25519-private-{index}", 32)
        peer_private = fixed(f"x25519-peer-{index}", 32)
        key = x25519.X25519PrivateKey.from_private_bytes(private)
        peer = x25519.X25519PrivateKey.from_private_bytes(peer_private)
        rows.append({"private": private.hex(), "publicKey": raw_public(key).hex(),
                     "peerPublicKey": raw_public(peer).hex(),
                     "sharedSecret": key.exchange(peer.public_key()).hex()})
    return rows


def p256_vectors():
    scalars = [1, 2, P256_ORDER - 1, int.from_bytes(fixed("p256-scalar-1", 32), "big") % P256_ORDER,
               int.from_bytes(fixed("p256-scalar-2", 32), "big") % P256_ORDER, 0xff]
    rows = []
    for scalar in scalars:
        key = ec.derive_private_key(scalar, ec.SECP256R1())
        public = key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
        rows.append({"scalar": scalar.to_bytes(32, "big").hex(), "publicKey": public.hex()})
    return rows


def main():
    vectors = {
        "sha256": sha256_vectors(),
        "pbkdf2": pbkdf2_vectors(),
        "hkdf": hkdf_vectors(),
        "contentKey": content_key_vectors(),
        "aesGcm": aes_gcm_vectors(),
        "sealed": sealed_vectors(),
        "ed25519": ed25519_vectors(),
        "x25519": x25519_vectors(),
        "p256": p256_vectors(),
    }
    text = json.dumps(vectors, indent=1, ensure_ascii=False) + "\n"
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w", encoding="utf-8") as out:
            out.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
