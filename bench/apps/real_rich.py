"""An application that prints a rich table, without colour, 40 columns wide."""

from rich.console import Console
from rich.table import Table

table = Table("package", "version", title="installed")
table.add_row("requests", "2")
table.add_row("rich", "15")
table.add_row("typer", "0")
Console(width=40, color_system=None).print(table)
