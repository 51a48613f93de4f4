"""Django's template engine configured as a project does, by strings: the
backend, the template loader, the installed application whose template
tags ({% load humanize %}) and French catalogue it reads from its package;
dates shown in a time zone (zoneinfo, with tzdata where the system has no
database)."""
import datetime

import django
from django.conf import settings

settings.configure(
    INSTALLED_APPS=["django.contrib.humanize"],
    USE_I18N=True, USE_TZ=True, TIME_ZONE="America/Sao_Paulo", LANGUAGE_CODE="fr",
    TEMPLATES=[{
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "OPTIONS": {"loaders": [("django.template.loaders.locmem.Loader", {
            "index.html": "{% load humanize i18n tz %}{% language 'fr' %}{{ n|intcomma }} | {{ big|intword }} | "
                          "{{ 3|ordinal }} | {{ when|date:'l j F Y H:i T' }} | "
                          "{% timezone 'Asia/Tokyo' %}{{ when|date:'H:i e' }}{% endtimezone %} | "
                          "{{ text|truncatewords:3 }} | {{ html }}{% endlanguage %}",
        })]},
    }],
)
django.setup()
from django.template import engines
from django.template.loader import render_to_string

print(type(engines["django"]).__module__)
when = datetime.datetime(2024, 7, 14, 15, 30, tzinfo=datetime.timezone.utc)
print(render_to_string("index.html", {"n": 1234567, "big": 1200000, "when": when,
                                      "text": "un deux trois quatre cinq", "html": "<b>&</b>"}))
