"""A typer command-line tool: one command that takes a name and an option."""

import typer

app = typer.Typer()


@app.command()
def hello(name: str, count: int = 1):
    for _ in range(count):
        print("Hello", name)


if __name__ == "__main__":
    app()
