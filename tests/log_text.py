"""A text as the programs' log lines show it."""
import re

NAMED = {0x07: b"\\a", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0B: b"\\v", 0x0C: b"\\f",
         0x0D: b"\\r"}


def _escape(match):
    raw = match.group()
    if len(raw) == 2:  # a C1 control, U+0080 to U+009F in UTF-8
        return b"\\u00%02x" % raw[1]
    return NAMED.get(raw[0], b"\\x%02x" % raw[0])


def escaped(text):
    """text (bytes) with its control characters escaped: \\a \\b \\t \\n \\v \\f \\r, \\xHH for the
    other C0 controls and DEL, \\u0080 to \\u009f for the C1 controls; all else as it is."""
    return re.sub(rb"[\x00-\x1f\x7f]|\xc2[\x80-\x9f]", _escape, text)
