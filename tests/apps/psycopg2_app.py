"""psycopg2 on the libpq of psycopg2_binary.libs (with its OpenSSL and
Kerberos libraries): connection strings parsed by libpq, values quoted, and
a connection refused by libpq itself."""
import datetime
import decimal

import psycopg2
import psycopg2.extensions as extensions

print("libpq >= 10", psycopg2.__libpq_version__ >= 100000)
print(extensions.parse_dsn("host=db.example port=5433 dbname=shop user=ann sslmode=require"))
print(extensions.parse_dsn("postgresql://ann@db.example:5433/shop?connect_timeout=3"))
for value in ("O'Reilly", [1, 2, None], datetime.date(2024, 2, 29), decimal.Decimal("1.50"), b"\x00\xff"):
    print(repr(value), extensions.adapt(value).getquoted())
try:
    psycopg2.connect(host="/nonexistent-socket-dir", dbname="shop", connect_timeout=2)
except psycopg2.OperationalError as error:
    print("OperationalError:", " ".join(str(error).split()))
