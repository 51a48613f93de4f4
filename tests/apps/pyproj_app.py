"""pyproj: the PROJ library of pyproj.libs and its database, proj.db, which
the wheel carries as package data."""
import pyproj
from pyproj import CRS, Geod, Transformer

to_utm = Transformer.from_crs("EPSG:4326", "EPSG:32633", always_xy=True)
x, y = to_utm.transform(15.0, 52.0)
print("UTM 33N", round(x, 2), round(y, 2))
print(CRS.from_epsg(2154).name, "|", CRS.from_epsg(3857).name)
print(CRS.from_user_input("+proj=longlat +datum=WGS84 +no_defs").to_epsg())
lon, lat = Transformer.from_crs("EPSG:2154", "EPSG:4326", always_xy=True).transform(652000, 6862000)
print("Lambert 93 to WGS 84", round(lon, 5), round(lat, 5))
_, _, metres = Geod(ellps="WGS84").inv(2.3522, 48.8566, -0.1276, 51.5072)
print("Paris-London", round(metres / 1000, 3), "km")
print("PROJ >= 9", int(pyproj.proj_version_str.split(".")[0]) >= 9)
