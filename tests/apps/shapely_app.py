"""Shapely's geometry operations, done by the GEOS library of shapely.libs."""
import shapely
from shapely.geometry import LineString, Point, box
from shapely.strtree import STRtree

print("GEOS", shapely.geos_version_string)
disc = Point(0, 0).buffer(1.0, quad_segs=16)
print("disc area", round(disc.area, 6))
union = shapely.union(box(0, 0, 2, 2), box(1, 1, 3, 3))
print("union", shapely.to_wkt(union, rounding_precision=3, trim=True), union.area)
print("intersection", shapely.to_wkt(box(0, 0, 2, 2).intersection(disc), rounding_precision=2, trim=True)[:60])
line = LineString([(0, 0), (3, 4), (6, 0)])
print("length", line.length, "simplified", shapely.to_wkt(line.simplify(5.0), trim=True))
tree = STRtree([Point(i, i) for i in range(10)])
print("near (4.2, 4.2)", sorted(int(i) for i in tree.query(Point(4.2, 4.2).buffer(1.5))))
print("valid", shapely.is_valid(shapely.from_wkt("POLYGON ((0 0, 2 2, 2 0, 0 2, 0 0))")))
