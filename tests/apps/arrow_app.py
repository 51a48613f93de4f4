"""arrow: conversions between zones (zoneinfo, from the system's database or
the tzdata wheel), parsing, ranges across a transition and humanized
differences in several languages."""
import arrow

start = arrow.get("2024-11-03T04:30:00+00:00")
for zone in ("US/Pacific", "America/Chicago", "Europe/Moscow", "Asia/Tehran", "Antarctica/Troll"):
    print(zone, start.to(zone).isoformat())
for hour in arrow.Arrow.range("hour", arrow.get("2024-11-03T00:30", tzinfo="America/New_York"), limit=4):
    print("range", hour.isoformat(), hour.tzname())
print(arrow.get("14 juillet 2024 15:30", "D MMMM YYYY HH:mm", locale="fr", tzinfo="Europe/Paris").isoformat())
later = start.shift(days=3, hours=2)
for locale in ("en", "es", "ru"):
    print(locale, later.humanize(start, locale=locale))
print(arrow.get(2024, 2, 29, tzinfo="Australia/Adelaide").format("dddd DD MMMM YYYY ZZ"))
