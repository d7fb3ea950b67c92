#!/usr/bin/env python3
"""Opens, with Python's `cryptography` package, pairings our C++ made:

    python3 check_pairing_interop.py pairings.json

Each row holds a pairing link, the ciphertext its deposit carried and the
payload expected inside. The one-time key is taken from the link as a phone
takes it (unpadded base64url "k", after "t"), the box is opened with AES-GCM
and the JSON compared. Prints "opened <count>" and exits 0 when every row
agrees; otherwise prints each disagreement and exits 1.
"""

import base64
import binascii
import json
import sys
from urllib.parse import parse_qsl, urlsplit

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

failures = []


def check(index, condition, what):
    if not condition:
        failures.append(f"pairing[{index}]: {what}")
    return condition


def open_row(index, row):
    link = urlsplit(row["link"])
    check(index, (link.scheme, link.netloc, link.path) == ("korvinta", "pair", ""), f"not a pairing link: {row['link']}")
    items = parse_qsl(link.query, keep_blank_values=True)
    if not check(index, [name for name, _ in items] == ["t", "k"], f"query items are {items!r}"):
        return
    token, key_text = (value for _, value in items)
    check(index, token == row["token"], f"token {token!r}, expected {row['token']!r}")
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    if not check(index, len(key_text) == 43 and set(key_text) <= alphabet, f"k is not 43 base64url characters: {key_text!r}"):
        return
    key = base64.urlsafe_b64decode(key_text + "=")
    check(index, len(key) == 32, "k is not 32 bytes")
    try:
        box = base64.b64decode(row["ciphertext"], validate=True)
    except binascii.Error as error:
        check(index, False, f"ciphertext is not standard base64: {error}")
        return
    try:
        plaintext = AESGCM(key).decrypt(box[:12], box[12:], None)
    except Exception as error:  # noqa: BLE001 - any refusal is a failure here
        check(index, False, f"does not open: {error!r}")
        return
    payload = json.loads(plaintext.decode("utf-8"))
    check(index, payload == row["payload"], f"payload {payload!r}, expected {row['payload']!r}")
    check(index, base64.b64decode(payload.get("e2ee_key", ""), validate=True).hex() == row["contentKey"],
          "e2ee_key is not the content key")


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        rows = json.load(file)
    for index, row in enumerate(rows):
        open_row(index, row)
    if failures:
        print("\n".join(failures))
        return 1
    print(f"opened {len(rows)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
