"""msgpack's Cython 3 extension (msgpack._cmsgpack): packing, streaming
unpacking, extension types and timestamps."""
import msgpack

print("packer", msgpack.Packer.__module__, "unpacker", msgpack.Unpacker.__module__)
data = {"name": "tea", "sizes": [1, 2.5, None, True], "raw": b"\x00\x01", "big": 2 ** 40, "neg": -7}
packed = msgpack.packb(data)
print(packed.hex())
print(msgpack.unpackb(packed))
stream = msgpack.Unpacker()
for i in range(0, len(packed), 5):
    stream.feed(packed[i:i + 5])
print("streamed", list(stream) == [data])
stamp = msgpack.Timestamp(1700000000, 5)
print(msgpack.unpackb(msgpack.packb(stamp)))
print(msgpack.unpackb(msgpack.packb(msgpack.ExtType(5, b"xyz"))))
def hook(code, payload):
    return ("ext", code, payload[::-1])
print(msgpack.unpackb(msgpack.packb([msgpack.ExtType(7, b"abc")]), ext_hook=hook))
try:
    msgpack.unpackb(packed[:-3])
except ValueError as error:
    print(type(error).__name__)
