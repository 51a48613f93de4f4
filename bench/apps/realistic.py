"""A typical small command-line tool: options, a file, a report."""

import argparse
import datetime
import json
import logging
import pathlib
import re


def main():
    parser = argparse.ArgumentParser(prog="report")
    parser.add_argument("--since", default="2026-01-01")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args([])
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING)
    since = datetime.date.fromisoformat(args.since)
    words = re.findall(r"\w+", pathlib.PurePosixPath("/srv/data/report-2026.csv").stem)
    print(json.dumps({"since": since.isoformat(), "words": words}))


if __name__ == "__main__":
    main()
