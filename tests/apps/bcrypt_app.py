"""bcrypt, a Rust extension module (PyO3): hashes with a fixed salt, a
check that must fail, and the key derivation."""
import bcrypt

salt = b"$2b$04$abcdefghijklmnopqrstuu"
hashed = bcrypt.hashpw(b"correct horse", salt)
print(hashed.decode())
print("right", bcrypt.checkpw(b"correct horse", hashed))
print("wrong", bcrypt.checkpw(b"battery staple", hashed))
print("kdf", bcrypt.kdf(b"password", b"salt", desired_key_bytes=24, rounds=4).hex())
try:
    bcrypt.hashpw(b"x", b"not a salt")
except ValueError as error:
    print("ValueError:", error)
