"""wordfreq: the most frequent words of text files.

    wordfreq [--top N] [--ignore-case] [--json] FILE [FILE ...]

Reads each FILE ("-" for standard input) as UTF-8 and prints the N most
frequent words with their counts, most frequent first, ties in alphabetical
order. Exits 2 on a usage error and 1 when a file cannot be read.
"""

import argparse
import collections
import json
import re
import sys

WORD = re.compile(r"[^\W\d_]+(?:['’-][^\W\d_]+)*")


def count_words(lines, ignore_case):
    counts = collections.Counter()
    for line in lines:
        if ignore_case:
            line = line.casefold()
        counts.update(WORD.findall(line))
    return counts


def read_counts(paths, ignore_case):
    counts = collections.Counter()
    for path in paths:
        if path == "-":
            counts += count_words(sys.stdin, ignore_case)
            continue
        with open(path, encoding="utf-8") as f:
            counts += count_words(f, ignore_case)
    return counts


def main(argv=None):
    parser = argparse.ArgumentParser(prog="wordfreq", description="Print the most frequent words of text files.")
    parser.add_argument("files", nargs="+", metavar="FILE", help='a text file, or "-" for standard input')
    parser.add_argument("-n", "--top", type=int, default=10, metavar="N", help="how many words to print (default 10)")
    parser.add_argument("-i", "--ignore-case", action="store_true", help="count words regardless of case")
    parser.add_argument("--json", action="store_true", help="print a JSON object instead of a table")
    args = parser.parse_args(argv)
    if args.top < 1:
        parser.error("--top must be at least 1")
    try:
        counts = read_counts(args.files, args.ignore_case)
    except (OSError, UnicodeDecodeError) as error:
        print("wordfreq: " + str(error), file=sys.stderr)
        return 1
    top = sorted(counts.items(), key=lambda item: (-item[1], item[0]))[: args.top]
    if args.json:
        print(json.dumps(dict(top), ensure_ascii=False))
    else:
        width = max((len(word) for word, _ in top), default=0)
        for word, count in top:
            print(f"{word:<{width}}  {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
