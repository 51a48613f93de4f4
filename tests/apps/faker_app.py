"""Faker: locales and providers that it finds by listing its packages and
imports by name, seeded so that every run prints the same."""
from faker import Faker

Faker.seed(4321)
fake = Faker(["fr_FR", "ja_JP", "pt_BR"])
for locale in ("fr_FR", "ja_JP", "pt_BR"):
    local = fake[locale]
    print(locale, "|", local.name(), "|", local.city(), "|", local.postcode(), "|", local.date_of_birth().year > 1900)
Faker.seed(99)
plain = Faker()
print(plain.isbn13(), plain.ipv4_private(), plain.color_name(), plain.file_extension(category="image"))
print(plain.pyint(0, 100), plain.word(), plain.uuid4())
print("locales", len(__import__("faker.config", fromlist=["AVAILABLE_LOCALES"]).AVAILABLE_LOCALES) > 50)
