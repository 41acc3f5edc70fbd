#!/usr/bin/env python3
"""Writes session.key and session.enc in FOLDER the way an independent implementation would:
HKDF-SHA256 (salt = machine id, info = label) and ChaCha20-Poly1305 with the label as AAD."""
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"tovrin-launcher-session/v1"

folder, machine_id, text = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
ikm = os.urandom(32)
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=machine_id, info=LABEL).derive(ikm)
nonce = os.urandom(12)
sealed = ChaCha20Poly1305(key).encrypt(nonce, text, LABEL)
with open(os.path.join(folder, "session.key"), "wb") as f:
    f.write(ikm)
with open(os.path.join(folder, "session.enc"), "wb") as f:
    f.write(nonce + sealed)
