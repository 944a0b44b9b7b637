#!/usr/bin/python3
"""An independent reader and writer of keystore files, built on PyNaCl and
argon2-cffi, so tests can show that our files follow the documented layout.

  keystore_tool.py write SEED_HEX PASSWORD PATH   prints the public key hex
  keystore_tool.py read PASSWORD PATH             prints the public key hex
"""
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import (crypto_aead_chacha20poly1305_ietf_decrypt,
                           crypto_aead_chacha20poly1305_ietf_encrypt)
from nacl.signing import SigningKey

MAGIC = b"TVKU"


def file_key(password, salt):
    return hash_secret_raw(password.encode("utf-8"), salt, time_cost=3,
                           memory_cost=262144, parallelism=4, hash_len=32,
                           type=Type.ID, version=19)


def write(seed_hex, password, path):
    seed = bytes.fromhex(seed_hex)
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = crypto_aead_chacha20poly1305_ietf_encrypt(
        seed, None, nonce, file_key(password, salt))
    data = MAGIC + bytes([1]) + salt + nonce + sealed
    assert len(data) == 81
    with open(path, "wb") as f:
        f.write(data)
    print(SigningKey(seed).verify_key.encode().hex())


def read(password, path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != 81 or data[:4] != MAGIC or data[4] != 1:
        sys.exit("not a keystore")
    salt, nonce, sealed = data[5:21], data[21:33], data[33:]
    seed = crypto_aead_chacha20poly1305_ietf_decrypt(
        sealed, None, nonce, file_key(password, salt))
    print(SigningKey(seed).verify_key.encode().hex())


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(*sys.argv[2:5])
    else:
        read(*sys.argv[2:4])
