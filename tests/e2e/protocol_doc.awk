# SPDX-License-Identifier: Apache-2.0
# The examples of docs/protocol.md, one line each: section, situation, request hex, request
# text, reply hex, separated by \037. An example table is one whose header names Request (or
# Request text) and Reply; — stands for nothing, as the document says.
function trim(s) {
    sub(/^[ \t]+/, "", s)
    sub(/[ \t]+$/, "", s)
    return s
}
# The first `...` of a cell, or "" when it has none.
function quoted(s) {
    if (match(s, /`[^`]*`/)) {
        return substr(s, RSTART + 1, RLENGTH - 2)
    }
    return ""
}
function none(s) { return s == "—" || s ~ /^— / }
BEGIN { OFS = "\037" }
/^##+ / { section = $0; sub(/^##+ /, "", section); table = 0; next }
/^\|/ {
    n = split($0, cell, "|")
    # cell[1] is before the first bar, cell[n] after the last.
    if (!table && !header) {
        delete col
        for (i = 2; i < n; i++) col[trim(cell[i])] = i
        if (("Request" in col || "Request text" in col) && "Reply" in col) header = 1
        next
    }
    if (header) { header = 0; table = 1; next }  # the |---| line
    if (!table) next
    sit = ("Situation" in col) ? trim(cell[col["Situation"]]) : ""
    req = ("Request" in col) ? trim(cell[col["Request"]]) : ""
    text = ("Request text" in col) ? quoted(cell[col["Request text"]]) : ""
    rep = trim(cell[col["Reply"]])
    if (none(req)) { req = "-" } else { req = quoted(req); sub(/ *…$/, "", req) }
    rep = none(rep) ? "-" : quoted(rep)
    print section, sit, req, text, rep
    next
}
{ table = 0; header = 0 }
