"""PyNaCl: libsodium inside its cffi module, nacl._sodium."""
import nacl.encoding
import nacl.exceptions
import nacl.hash
import nacl.secret
import nacl.signing

signing = nacl.signing.SigningKey(bytes(range(32)))
signed = signing.sign(b"message")
print("Ed25519", signed.signature.hex()[:48])
print("verified", signing.verify_key.verify(signed))
try:
    signing.verify_key.verify(b"x" * 64 + b"message")
except nacl.exceptions.BadSignatureError as error:
    print("rejected:", error)
box = nacl.secret.SecretBox(bytes(32))
sealed = box.encrypt(b"secret", nonce=bytes(24))
print("SecretBox", sealed.ciphertext.hex(), box.decrypt(sealed))
print("BLAKE2b", nacl.hash.blake2b(b"abc", encoder=nacl.encoding.HexEncoder)[:32])
