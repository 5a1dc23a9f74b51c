#!/usr/bin/python3
"""Turns the technicians' guide (docs/user-guide.md) into one HTML file with
its screenshots inside it, for the wizard's Help button, the Windows program
folder and the Debian package:

    scripts/make-guide.py docs/user-guide.md OUT.html

Uses Python-Markdown (Debian package python3-markdown). Pictures are named
relative to the Markdown file and embedded as data: URLs, so that the page
needs nothing beside it; a picture that is missing stops the conversion, and
so does a link to a file that would not be there once the guide is installed.
"""
import base64
import html
import mimetypes
import os
import re
import sys

try:
    import markdown
except ImportError:
    sys.exit("make-guide.py: Python-Markdown is missing (scripts/setup.sh installs python3-markdown)")

STYLE = """
body { font-family: "Segoe UI", "DejaVu Sans", Arial, sans-serif; font-size: 15px; line-height: 1.5;
       max-width: 60em; margin: 0 auto; padding: 1em 1.5em 3em; color: #1a1a1a; background: #fff; }
h1 { border-bottom: 2px solid #2a5d8f; padding-bottom: .2em; }
h2 { border-bottom: 1px solid #ccc; padding-bottom: .15em; margin-top: 2em; }
a { color: #1f5fa0; }
code { font-family: Consolas, "DejaVu Sans Mono", monospace; background: #f2f2f2; padding: 0 .2em; }
pre { background: #f4f4f4; border: 1px solid #ddd; padding: .6em .8em; overflow-x: auto; }
pre code { background: none; padding: 0; }
table { border-collapse: collapse; margin: .8em 0; }
th, td { border: 1px solid #bbb; padding: .3em .6em; vertical-align: top; text-align: left; }
th { background: #e8eef5; }
img { max-width: 100%; height: auto; border: 1px solid #ccc; }
blockquote { border-left: 4px solid #2a5d8f; margin-left: 0; padding-left: 1em; color: #333; }
.toc { background: #f7f9fb; border: 1px solid #dde3ea; padding: .2em 1em; }
"""


def embed_pictures(body, base):
    def replace(match):
        src = html.unescape(match.group(2))
        if re.match(r"^[a-z]+:", src):
            sys.exit("make-guide.py: the guide must carry its pictures, not link to " + src)
        path = os.path.join(base, src)
        if not os.path.isfile(path):
            sys.exit("make-guide.py: the picture %s is missing" % path)
        kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        return '%s"data:%s;base64,%s"' % (match.group(1), kind, data)

    return re.sub(r'(<img [^>]*src=)"([^"]*)"', replace, body)


def check_links(body):
    # Links stay inside the page (#anchor) or go to the web; a file beside
    # the Markdown is not installed with the guide.
    ids = set(re.findall(r' id="([^"]+)"', body))
    for target in re.findall(r'<a [^>]*href="([^"]*)"', body):
        if target.startswith("#"):
            if target[1:] not in ids:
                sys.exit("make-guide.py: the link to %s leads nowhere in the guide" % target)
        elif not re.match(r"^(https?|mailto):", target):
            sys.exit("make-guide.py: the link to %s would not work in the installed guide" % target)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make-guide.py GUIDE.md OUT.html")
    source, out = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    md = markdown.Markdown(extensions=["tables", "toc", "fenced_code", "sane_lists"],
                           extension_configs={"toc": {"title": "Contents", "toc_depth": "2-3"}})
    body = md.convert(text)
    title = re.search(r"^# (.+)$", text, re.M)
    title = title.group(1).strip() if title else "User guide"
    check_links(body)
    body = embed_pictures(body, os.path.dirname(os.path.abspath(source)))
    page = ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            "<title>%s</title>\n<style>%s</style>\n</head>\n<body>\n%s\n</body>\n</html>\n"
            % (html.escape(title), STYLE, body))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
