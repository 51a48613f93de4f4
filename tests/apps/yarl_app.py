"""aio-libs' Cython 3 modules: yarl's quoting, propcache's cached
properties, frozenlist and multidict (C)."""
import frozenlist
import multidict
import propcache.api
import yarl
import yarl._quoting

print("quoter", yarl._quoting._Quoter.__module__)
print("frozenlist", frozenlist.FrozenList.__module__, "multidict", multidict.MultiDict.__module__)
print("propcache", propcache.api.under_cached_property.__module__)
url = yarl.URL("https://user:pw@example.com:8443/a b/c?q=1&q=2#frag")
print(url, url.host, url.port, url.path, url.query.getall("q"), url.fragment)
print(url.with_query({"x": "ä ö", "n": 5}).with_path("/new path/"))
print(url.join(yarl.URL("../d?z=9")))
print(yarl.URL("http://пример.рф/путь").human_repr(), "|", yarl.URL("http://пример.рф/путь"))
print(yarl.URL.build(scheme="http", host="localhost", port=8080, path="/x", query={"k": "v w"}))
headers = multidict.CIMultiDict([("Accept", "a"), ("accept", "b"), ("X-One", "1")])
print(headers.getall("ACCEPT"), len(headers))
frozen = frozenlist.FrozenList([1, 2])
frozen.append(3)
frozen.freeze()
try:
    frozen.append(4)
except RuntimeError as error:
    print("frozen:", list(frozen), error)
