#!/usr/bin/env python3
"""Finds reads through a temporary snapshot in C++ sources.

A function that returns a std::shared_ptr (ConfigHolder::snapshot(),
Services::found(), ...) hands out a temporary that dies at the end of the
full expression. A range-for over a member reached through it, or a
reference (or view) bound to one, goes on reading after the temporary died:
once another thread publishes a new snapshot, that is freed memory. Hold
the snapshot in a local first:

    const std::shared_ptr<const EnvironmentCheck> f = found();
    for (const ReaderInfo& r : f->drives.readers) ...

What is flagged, in code with comments and literals taken out:
  - a range-for whose range goes through a call's result with "->"
    ("found()->drives.readers") or dereferences a call ("*snapshot()");
  - a reference or a string_view/span declared from such an expression.
A member of a returned value ("list().items") is not flagged: binding a
reference to it keeps the value alive.

    snapshot_reads.py DIR...       checks every .cc and .h below the folders
    snapshot_reads.py --self-test  checks the checker on its table of cases

Exit status 0 when nothing is found; otherwise each finding is printed as
"path:line: text" and the status is 1.
"""
import os
import re
import sys

# A call's result used through "->", or a call dereferenced.
THROUGH_CALL = re.compile(r"\)\s*->|(?:^|[^\w)\]\s]|\breturn)\s*\*\s*[A-Za-z_][\w:.]*(?:->[\w:.]+)*\s*(?:<[^<>;]*>)?\s*\(")
# A declaration of a reference, or of a view, with its initializer.
REFERENCE_DECL = re.compile(
    r"(?:(?<![\w&])(?:const\s+)?[A-Za-z_][\w:]*(?:\s*<[^;{}()]*>)?(?:\s+const)?\s*&&?"
    r"|\b(?:std::)?(?:string_view|span\s*<[^;{}()]*>)\s)"
    r"\s*(?:[A-Za-z_]\w*|\[[^\]]*\])\s*(?:=(?!=)|\{)([^;]*);")


def strip(text):
    """The text with comments, string and character literals blanked
    (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            j = text.find(")" + delim + '"', open_paren)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching_paren(text, open_at):
    depth = 0
    for k in range(open_at, len(text)):
        if text[k] == "(":
            depth += 1
        elif text[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def range_of(head):
    """The range expression of a range-for head, or None for a plain for."""
    depth = 0
    semicolons = []
    colon = -1
    k = 0
    while k < len(head):
        c = head[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and c == ";":
            semicolons.append(k)
        elif depth == 0 and c == ":":
            if head.startswith("::", k):
                k += 2
                continue
            if k > 0 and head[k - 1] == ":":
                k += 1
                continue
            if colon < 0 or (semicolons and colon < semicolons[-1]):
                colon = k
        k += 1
    if len(semicolons) >= 2 or colon < 0 or (semicolons and colon < semicolons[-1]):
        return None
    return head[colon + 1:]


def findings(text):
    """(line, what) for every read through a temporary in `text`."""
    code = strip(text)
    found = []
    line_of = lambda at: code.count("\n", 0, at) + 1
    for m in re.finditer(r"\bfor\s*\(", code):
        close = matching_paren(code, m.end() - 1)
        if close < 0:
            continue
        expression = range_of(code[m.end():close])
        if expression is not None and THROUGH_CALL.search(" " + expression):
            found.append((line_of(m.start()), "range-for through a temporary: " + " ".join(expression.split())))
    for m in REFERENCE_DECL.finditer(code):
        if THROUGH_CALL.search(" " + m.group(1)):
            found.append((line_of(m.start()), "reference into a temporary: " + " ".join(m.group(0).split())))
    return sorted(found)


# Each case: the code, and whether it reads through a temporary.
CASES = [
    ("for (const ReaderInfo& r : found()->drives.readers) n++;", True),
    ("for (const auto& w :\n     holder.snapshot()->CDwriters) n++;", True),
    ("for (auto& x : *configs.snapshot()) n++;", True),
    ("for (int i = 0; auto& x : drives(a, b)->list) n++;", True),
    ("const auto& readers = found()->drives.readers;", True),
    ("const std::vector<ReaderInfo>& readers = found()->drives.readers;", True),
    ("const Config& c = *configs_.snapshot();", True),
    ("auto&& items{snapshot()->items};", True),
    ("std::string_view dir = configs_.snapshot()->logDir;", True),
    ("const auto& [a, b] = pairOf(x)->both;", True),
    # Held in a local first, or copied out of the temporary: fine.
    ("const std::shared_ptr<const EnvironmentCheck> f = found();\n"
     "for (const ReaderInfo& r : f->drives.readers) n++;", False),
    ("const std::string dir = configs_.snapshot()->logDir + \"/x\";", False),
    ("bool on = found()->error.has_value();", False),
    ("use(*configs_.snapshot(), *found());", False),
    ("for (const JobEntry& j : queues.jobs().list()) n++;", False),
    ("for (int i = 0; i < n; i = a ? b : c) n++;", False),
    ("for (const auto& [k, v] : map) n++;", False),
    ("for (const Case& c : cases) EXPECT_EQ(f(c.x)->y, 1);", False),
    ("const Item& item = *it;", False),
    ("x = a * f(b);", False),
    ("const int& n = v[f(x)];", False),
    ("// for (auto& r : found()->drives.readers)\n"
     "const char* s = \"for (auto& r : found()->x)\";", False),
    ("const auto& raw = R\"(for (auto& r : found()->x) {)\";", False),
]


def self_test():
    failed = 0
    for code, flagged in CASES:
        got = bool(findings(code))
        if got != flagged:
            failed += 1
            print("case %s: expected %s, got %s" % (code.replace("\n", "\\n"), flagged, findings(code)))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    status = 0
    for top in argv[1:]:
        for folder, _, names in sorted(os.walk(top)):
            for name in sorted(names):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for line, what in findings(text):
                    print("%s:%d: %s" % (path, line, what))
                    status = 1
    if status:
        print("Hold the snapshot in a local before reading through it (see tests/lint/snapshot_reads.py).")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
