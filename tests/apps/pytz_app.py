"""pytz and its own zone files, package data of the wheel (pytz/zoneinfo):
localizing, normalizing across transitions, and ambiguous times refused."""
import datetime

import pytz

print("zones", len(pytz.all_timezones) > 400, "common", len(pytz.common_timezones) > 300)
eastern = pytz.timezone("US/Eastern")
local = eastern.localize(datetime.datetime(2024, 3, 10, 1, 59))
print(local.isoformat(), eastern.normalize(local + datetime.timedelta(minutes=1)).isoformat())
for name in ("Europe/Amsterdam", "Asia/Shanghai", "America/Caracas", "Africa/Casablanca"):
    print(name, pytz.utc.localize(datetime.datetime(2024, 4, 1, 12)).astimezone(pytz.timezone(name)).isoformat())
try:
    pytz.timezone("Europe/Vienna").localize(datetime.datetime(2024, 10, 27, 2, 30), is_dst=None)
except pytz.exceptions.AmbiguousTimeError as error:
    print("AmbiguousTimeError:", error)
try:
    pytz.timezone("Mars/Olympus_Mons")
except pytz.UnknownTimeZoneError as error:
    print("UnknownTimeZoneError:", error)
