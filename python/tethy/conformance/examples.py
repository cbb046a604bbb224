# SPDX-License-Identifier: Apache-2.0
# The examples of docs/protocol.md, read from its tables: every table whose header names Request
# (or Request text) and Reply, with the section it stands in and the situation its row names.
import re


class Example:
    """One row: request code bytes (None: nothing is sent, an unasked report), the request text,
    the reply bytes (None: no reply comes)."""

    def __init__(self, section, situation, request, text, reply):
        self.section = section
        self.situation = situation
        self.request = request
        self.text = text
        self.reply = reply

    @property
    def code(self):
        return None if self.request is None else self.request[0] | self.request[1] << 8

    @property
    def data(self):
        return (self.request or b"") + self.text.encode()

    def name(self):
        """Short enough for a line of the report, and unique with the row's number."""
        text = self.text if len(self.text) <= 48 else self.text[:45] + "..."
        if self.request is None:
            sent = text or "the report"
        else:
            sent = "%d%s" % (self.code, " " + text if text else "")
        return (self.situation + ": " if self.situation else "") + sent


def _quoted(cell):
    """The first `...` of a cell, or "" when it has none."""
    m = re.search(r"`([^`]*)`", cell)
    return m.group(1) if m else ""


def _none(cell):
    return cell == "—" or cell.startswith("— ")


def _hex(text):
    return bytes.fromhex(text.replace("…", ""))


def parse(text):
    examples = []
    section = ""
    table = None  # None outside a table, {} in one that is no example table, else its columns
    header = False
    for line in text.splitlines():
        m = re.match(r"#{2,} (.*)", line)
        if m:
            section, table, header = m.group(1), None, False
            continue
        if not line.startswith("|"):
            table, header = None, False
            continue
        cells = [c.strip() for c in line.split("|")[1:-1]]
        if table is None:
            cols = {c: i for i, c in enumerate(cells)}
            example = ("Request" in cols or "Request text" in cols) and "Reply" in cols
            table, header = (cols if example else {}), example
            continue
        if header:  # the |---| line
            header = False
            continue
        if not table:
            continue

        def cell(name):
            return cells[table[name]] if name in table else ""

        request = cell("Request")
        request = None if ("Request" not in table or _none(request)) else _hex(_quoted(request))
        reply = cell("Reply")
        examples.append(Example(section, cell("Situation"), request, _quoted(cell("Request text")),
                                None if _none(reply) else _hex(_quoted(reply))))
    return examples


def table_codes(text):
    """The request codes of the command table."""
    part = text.split("\n## Command table", 1)[-1].split("\n## The commands", 1)[0]
    return [int(c) for c in re.findall(r"^\| (\d{4}) \|", part, re.M)]
