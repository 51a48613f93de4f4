"""humanize: numbers, sizes and durations in several languages, from the
gettext catalogues that the wheel carries as package data."""
import datetime

import humanize

for locale in (None, "fr_FR", "ru_RU", "de_DE", "es_ES"):
    if locale:
        humanize.i18n.activate(locale)
    else:
        humanize.i18n.deactivate()
    print(locale or "en", "|", humanize.intword(1234567), "|", humanize.ordinal(3), "|",
          humanize.naturaldelta(datetime.timedelta(days=3, hours=2)), "|", humanize.apnumber(7), "|",
          humanize.naturalsize(3000000))
humanize.i18n.deactivate()
print(humanize.intcomma(12345678.25), humanize.fractional(0.3), humanize.scientific(0.00035, 2))
