"""pendulum: instants shown in zones whose offsets moved (DST, half and
quarter hours), arithmetic across a transition, and durations in words from
locale modules it imports by name; the zones come from the system's
database, or from the tzdata wheel where the system has none."""
import pendulum

instant = pendulum.datetime(2024, 3, 31, 0, 30, tz="UTC")
for name in ("Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns",
             "Pacific/Chatham", "Asia/Kathmandu", "Europe/Dublin"):
    local = instant.in_timezone(name)
    print(name, local.isoformat(), local.tzname())
before = pendulum.datetime(2024, 3, 30, 12, tz="Europe/Paris")
after = before.add(days=1)
print(after.isoformat(), (after - before).in_hours(), "hours")
print(pendulum.datetime(1995, 1, 1, tz="Pacific/Kiritimati").isoformat())
print(pendulum.parse("2024-10-27T01:30:00", tz="Europe/London").isoformat())
for locale in ("fr", "de", "ja"):
    print(locale, pendulum.duration(days=400, hours=5).in_words(locale=locale))
print(pendulum.datetime(2024, 5, 1, tz="Europe/Berlin").format("dddd D MMMM YYYY", locale="de"))
