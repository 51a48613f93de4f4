"""Mako: templates compiled to Python modules at run time, inheritance,
namespaces, defs and escaping filters, and the error of a bad template."""
from mako.exceptions import SyntaxException
from mako.lookup import TemplateLookup
from mako.template import Template

lookup = TemplateLookup()
lookup.put_string("base.mako", """<html><head><title>${self.title()}</title></head>
<body>${next.body()}</body></html>
<%def name="title()">base</%def>""")
lookup.put_string("helpers.mako", """<%def name="money(value)">${"%.2f" % value} EUR</%def>""")
lookup.put_string("page.mako", """<%inherit file="base.mako"/><%namespace name="h" file="helpers.mako"/>
<%def name="title()">${name | h}</%def>
% for item, price in sorted(prices.items()):
<li>${item | h}: ${h.money(price)}</li>
% endfor
<a href="/q?${query | u}">search</a>
<%
    total = sum(prices.values())
%>total ${h.money(total)}""")
print(lookup.get_template("page.mako").render(name="<shop>", prices={"tea": 3, "cake & cream": 5.5},
                                              query="a b&c"))
try:
    Template("% for x in y:\n${x}\n")
except SyntaxException as error:
    print("SyntaxException:", str(error).split(" in file")[0])
