"""PyCryptodome: its algorithms are plain shared libraries beside its modules
(Crypto/Cipher/_raw_aes.abi3.so ...), which it opens by path with ctypes or
cffi rather than import."""
from Crypto.Cipher import AES, ChaCha20_Poly1305
from Crypto.Hash import SHA3_256, BLAKE2b
from Crypto.Protocol.KDF import scrypt
from Crypto.PublicKey import ECC
from Crypto.Signature import DSS
from Crypto.Hash import SHA256

key = bytes(range(16))
sealed, tag = AES.new(key, AES.MODE_GCM, nonce=bytes(12)).encrypt_and_digest(b"attack at dawn")
print("AES-GCM", sealed.hex(), tag.hex())
print("AES-CBC", AES.new(key, AES.MODE_CBC, iv=bytes(16)).encrypt(b"sixteen byte msg" * 2).hex())
chacha = ChaCha20_Poly1305.new(key=bytes(range(32)), nonce=bytes(12))
print("ChaCha20-Poly1305", chacha.encrypt(b"hello").hex(), chacha.digest().hex())
print("SHA3-256", SHA3_256.new(b"abc").hexdigest())
print("BLAKE2b", BLAKE2b.new(data=b"abc", digest_bits=160).hexdigest())
print("scrypt", scrypt(b"password", b"salt", 16, N=1024, r=8, p=1).hex())
point = ECC.construct(curve="P-256", d=123456789)
print("P-256 public", hex(point.pointQ.x)[:34])
signature = DSS.new(point, "deterministic-rfc6979").sign(SHA256.new(b"message"))
DSS.new(point.public_key(), "fips-186-3").verify(SHA256.new(b"message"), signature)
print("ECDSA", signature.hex()[:32], "verified")
