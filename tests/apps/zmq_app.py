"""pyzmq on the libzmq of pyzmq.libs: messages over inproc and over TCP on
the loopback, and CURVE keys (libsodium's, inside libzmq)."""
import zmq

context = zmq.Context()
a = context.socket(zmq.PAIR)
a.bind("inproc://pair")
b = context.socket(zmq.PAIR)
b.connect("inproc://pair")
a.send_multipart([b"hello", b"world"])
print("inproc", b.recv_multipart())
server = context.socket(zmq.REP)
port = server.bind_to_random_port("tcp://127.0.0.1")
client = context.socket(zmq.REQ)
client.connect("tcp://127.0.0.1:%d" % port)
client.send_json({"n": 21})
server.send_json({"twice": server.recv_json()["n"] * 2})
print("tcp", client.recv_json())
print("curve", zmq.has("curve"))
public, secret = zmq.curve_keypair()
print("keys", len(public), len(secret), zmq.curve_public(secret) == public)
print("libzmq", zmq.zmq_version_info()[0] >= 4)
context.destroy(linger=0)
