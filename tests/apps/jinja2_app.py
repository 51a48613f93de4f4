"""Jinja2 with extensions named in strings, template inheritance, macros,
autoescaping through MarkupSafe's C speedups, and its sandbox refusing an
unsafe attribute."""
import markupsafe
from jinja2 import DictLoader, Environment, select_autoescape
from jinja2.exceptions import SecurityError
from jinja2.sandbox import SandboxedEnvironment

TEMPLATES = {
    "base.html": "<title>{% block title %}{% endblock %}</title>\n<body>{% block body %}{% endblock %}</body>\n",
    "page.html": """{% extends "base.html" %}{% import "macros.html" as m %}
{%- block title %}{{ title|title }}{% endblock %}
{%- block body %}{% for item in items %}{% if loop.index > 3 %}{% break %}{% endif %}
{%- do seen.append(item.name) %}{{ m.row(item) }}{% endfor %}
{% trans count=items|length %}{{ count }} item{% pluralize %}{{ count }} items{% endtrans %}
{{ "%.2f"|format(items|sum(attribute="price")) }} {{ items|map(attribute="name")|join(", ")|truncate(18) }}
{%- endblock %}""",
    "macros.html": "{% macro row(item) %}<li>{{ item.name }}: {{ item.price }}</li>{% endmacro %}",
}

# MarkupSafe 3 keeps only the inner loop in C, 2.x the whole function.
print("escape", getattr(markupsafe, "_escape_inner", markupsafe.escape).__module__)
environment = Environment(loader=DictLoader(TEMPLATES), autoescape=select_autoescape(["html"]),
                          extensions=["jinja2.ext.i18n", "jinja2.ext.loopcontrols", "jinja2.ext.do"])
environment.install_null_translations(newstyle=True)
seen = []
items = [{"name": "<tea>", "price": 3}, {"name": "cake & cream", "price": 5.5}, {"name": "jam", "price": 2},
         {"name": "bread", "price": 1.25}]
print(environment.get_template("page.html").render(title="the shop", items=items, seen=seen))
print("seen", seen)
sandbox = SandboxedEnvironment()
try:
    sandbox.from_string("{{ ''.__class__.__mro__ }}").render()
except SecurityError as error:
    print("SecurityError:", error)
print(sandbox.from_string("{{ x|upper }}").render(x="sandboxed"))
