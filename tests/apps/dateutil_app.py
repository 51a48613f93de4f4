"""python-dateutil: its own zone database (the tarball that the wheel
carries as package data, dateutil/zoneinfo), recurrence rules and the
parser."""
import datetime

from dateutil import parser, rrule, tz, zoneinfo
from dateutil.relativedelta import relativedelta

zones = zoneinfo.get_zonefile_instance()
print("zones", len(zones.zones) > 400)
for name in ("Europe/Paris", "America/Santiago", "Asia/Gaza", "Pacific/Apia"):
    local = datetime.datetime(2024, 7, 1, 12, tzinfo=tz.UTC).astimezone(zones.get(name))
    print(name, local.isoformat(), local.tzname())
paris = zoneinfo.gettz("Europe/Paris")
print(datetime.datetime(2024, 10, 27, 2, 30, tzinfo=paris).isoformat(),
      tz.datetime_ambiguous(datetime.datetime(2024, 10, 27, 2, 30), paris))
rule = rrule.rrule(rrule.MONTHLY, byweekday=rrule.FR(-1), count=4, dtstart=datetime.datetime(2024, 1, 1))
print([d.date().isoformat() for d in rule])
print(parser.parse("Sat Mar 16 2024 10:05:06 PM -0230").isoformat())
print(parser.parse("16.3.2024 22:05", dayfirst=True) + relativedelta(months=+1, day=31))
