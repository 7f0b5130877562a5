"""The envelope codec against Go's encoding/json: mervane's envelope_driver and a Go program
(envelope_oracle) answer the same corpus of request lines, and must answer identically."""
import itertools
import os
import pathlib
import random
import shutil
import subprocess

import pytest

ORACLE_DIR = pathlib.Path(__file__).resolve().parent / "envelope_oracle"
SEED = 1729

FIELDS = {  # member name -> a value of its type
    "id": b'"v"',
    "method": b'"m"',
    "params": b'{"limit":3}',
    "identifier": b'"i"',
    "chat_jid": b'"c"',
    "sync_all": b"false",
    "limit": b"42",
    "lids": b'["l"]',
}

INVALID_UTF8 = [
    b"\x80", b"\xbf", b"\x80\x80",  # continuation bytes without a lead
    b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf",  # overlong
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",
    b"\xed\xa0\x80", b"\xed\xbf\xbf",  # UTF-16 surrogates
    b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",  # beyond U+10FFFF
    b"\xc3", b"\xe2", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3\xc3\xa9",  # cut short
    b"\xfe", b"\xff",
]
VALID_EDGES = [
    b"\x7f", b"\xc2\x80", b"\xc2\x85", b"\xc2\xa0", b"\xc2\xad", b"\xdf\xbf", b"\xe0\xa0\x80",
    b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xef\xbb\xbf", b"\xef\xbf\xbd", b"\xef\xbf\xbf",
    b"\xe2\x80\x8b", b"\xe2\x80\xa8", b"\xe2\x80\xa9", b"\xe3\x80\x80", b"\xcc\x81",
    b"\xf0\x90\x80\x80", b"\xf0\x9f\x98\x80", b"\xf3\xa0\x80\x81", b"\xf4\x8f\xbf\xbf",
]
# Where a byte sequence goes: "@" is replaced.
PLACES = [
    b'{"id":"a@b"}', b'{"id":"@"}', b'{"i@d":"v"}', b'{"@":1}', b'{"lids":["@"]}',
    b'{"method":"ping","params":{"chat_jid":"@"}}', b"@{}", b"{}@", b'{"id":@}', b"@",
]
SURROGATE_PARTS = [
    b"\\ud800", b"\\uDBFF", b"\\udc00", b"\\uDfFf", b"\\ud7ff", b"\\ue000", b"\\ud83d",
    b"\\ude00", b"\\u0041", b"\\n", b"\\u", b"\\ud8", b"x", b"",
]
NUMBERS = [
    b"0", b"-0", b"1", b"-1", b"00", b"01", b"-01", b"1.", b".5", b"-.5", b"1e", b"1e+", b"1E5",
    b"1e-5", b"2.5", b"1e2", b"100.0", b"1.0e5", b"0e0", b"-0.0e-0", b"9223372036854775807",
    b"9223372036854775808", b"-9223372036854775808", b"-9223372036854775809",
    b"123456789012345678901234567890", b"1e999", b"-1e999", b"1e-999", b"1.5e300", b"-", b"+1",
    b"0x10", b"1_0", b"Infinity", b"NaN", b"- 1", b"1 2", b"1.5.5", b"1ee5", b"0.0000001",
]
NUMBER_PLACES = [
    b"@", b'{"limit":@}', b'{"limit": @ }', b'{"limit":@,"id":"after"}', b'{"id":@}', b'{"x":@}',
    b'{"lids":[@]}', b'{"sync_all":@}', b"[@]",
]
VALUES = [
    b'"s"', b'""', b'"\\u00e9"', b"0", b"-1", b"2.5", b"1e3", b"true", b"false", b"null", b"[]",
    b'["a"]', b"[1]", b"[null]", b'["a",1,"b"]', b"[[]]", b"{}", b'{"a":1}',
]


def name_variants(name):
    """Spellings of a member name that may or may not match it under case folding."""
    out = {name, name.upper(), name.title(), name + "s", "_" + name}
    for i, ch in enumerate(name):
        out.add(name[:i] + ch.upper() + name[i + 1 :])
        out.add(name[:i] + "\\u%04x" % ord(ch) + name[i + 1 :])
        for other in {"s": "\u017f", "k": "\u212a", "i": "\u0130\u0131"}.get(ch, ""):
            out.add(name[:i] + other + name[i + 1 :])
            out.add(name[:i] + "\\u%04x" % ord(other) + name[i + 1 :])
    return sorted(v.encode() for v in out)


def fill(template, part):
    return template.replace(b"@", part)


def deep_lines():
    out = [b"[" * 100000, b'{"a":' * 10001]
    for d in (9998, 9999, 10000, 10001):
        arr = b"[" * d + b"]" * d
        out += [
            arr,
            b'{"params":' + arr + b', "id":"d"}',
            b'{"x":' + arr + b',"limit":1}',
            b'{"a":' * d + b"1" + b"}" * d,
            b'[{"a":' * (d // 2) + b"null" + b"}]" * (d // 2),
        ]
    return out


def hand_lines():
    return [
        b"", b"\n", b" \t\r\n", b'{"id":"1","method":"ping"}\n', b'{"id":"1"}\r\n',
        b'{"ID":"7","METHOD":"ping","Params":5}', b"{}{}", b"{} {}", b"\xef\xbb\xbf{}", b"null",
        b" null ", b"{}", b"tru", b"nul", b"fals", b"true", b"'", b"}", b"]", b'{"a":[}',
        b'{"a":1,}', b'{"a" 1}', b"{,}", b"[1,]", b'{"a":tx}', b'"\\u12g4"', b'{"id":"a"} x',
        b'{"id":"a"}\x00', b'{"id":"a","id":"b"}', b'{"params":null}', b'{"params":"x","Params":1}',
        b'{"method":"ping","params":  {"a" : [ 1 , 2 ] }  }',
        b'{"id":"x","method":"y","params":[1,2,{"z":"\\ud800"}]}', b'{"limit":"x","lids":1}',
        b'{"lids":["a","b"],"lids":["c"]}', b'{"lids":["a"],"LIDS":null}',
        b'{"Identifier":"a","identifier":"b"}',
        b'{"id":"<a&b>\\u2028\\u2029"}', b'{"id":"\\"\\\\\\/\\b\\f\\n\\r\\t"}',
    ]


def systematic_lines():
    out = hand_lines() + deep_lines()
    out += [fill(t, s) for t in PLACES for s in INVALID_UTF8 + VALID_EDGES]
    # Raw controls inside strings, and as "white space" around a value.
    out += [b'{"id":"a%cb"}' % c for c in range(0x20)] + [b"%c{}" % c for c in range(0x20)]
    out += [b'{"id":"\\%c"}' % c for c in range(0x20, 0x7F)]
    out += [b'{"id":"' + a + b + b'"}' for a in SURROGATE_PARTS for b in SURROGATE_PARTS]
    out += [b'{"' + a + b + b'":"v"}' for a in SURROGATE_PARTS[:8] for b in SURROGATE_PARTS[:8]]
    out += [fill(t, n) for t in NUMBER_PLACES for n in NUMBERS]
    out += VALUES
    for name, value in FIELDS.items():
        out += [b'{"%s":%s}' % (v, value) for v in name_variants(name)]
        spellings = [name.encode(), name.upper().encode()]
        others = [value, b'"other"' if value.startswith(b'"') else b"[]", b"null", b"{}"]
        for a, b in itertools.product(spellings, spellings):
            out += [b'{"%s":%s,"%s":%s}' % (a, x, b, y) for x in others for y in others]
        for v in VALUES:
            out += [
                b'{"%s":%s}' % (name.encode(), v),
                b'{"%s":%s,"id":"later","limit":9}' % (name.encode(), v),
                b'{"%s":%s,"x":}' % (name.encode(), v),
            ]
    return out


def random_lines(rng, count):
    """Random requests with random member spellings and values, half of them then mutated."""
    keys = [
        b"id", b"ID", b"Id", b"method", b"METHOD", b"params", b"Params", b"identifier",
        b"IDENTIFIER", b"chat_jid", b"CHAT_JID", b"sync_all", b"limit", b"LIMIT", b"lids", b"Lids",
        b"x", "\u017fync_all".encode(), "li\u212ait".encode(), "\u0130d".encode(), b"\\u0069d",
        b"l\\u0069mit", b"",
    ]
    pieces = [
        b"a", b"B", b"<", b">", b"&", b"/", b"\\/", b'\\"', b"\\\\", b"\\n", b"\\t", b"\\b", b"\\f",
        b"\\r", b" ", b"x", b"123", b"ping", b"+1", b"@s.whatsapp.net",
    ] + VALID_EDGES + INVALID_UTF8
    code_units = [0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFD, 0x41, 0x2028, 0, 0x1F, 0x7F, 0xE9]

    def string():
        parts = []
        for _ in range(rng.randint(0, 6)):
            if rng.random() < 0.25:
                unit = rng.choice(code_units + [rng.randrange(0x10000)])
                parts.append(b"\\u%04x" % unit)
            else:
                parts.append(rng.choice(pieces))
        return b'"' + b"".join(parts) + b'"'

    def ws():
        return rng.choice([b"", b"", b" ", b"\t", b"\r\n", b"  "])

    def value(depth):
        k = rng.random() * (0.6 if depth > 3 else 1)
        if k < 0.3:
            return string()
        if k < 0.45:
            return rng.choice(NUMBERS[:30])
        if k < 0.55:
            return rng.choice([b"true", b"false", b"null"])
        if k < 0.75:
            return b"[" + b",".join(value(depth + 1) for _ in range(rng.randint(0, 3))) + b"]"
        return obj(depth + 1)

    def obj(depth):
        members = [
            ws() + b'"' + rng.choice(keys) + b'"' + ws() + b":" + ws() + value(depth)
            for _ in range(rng.randint(0, 5))
        ]
        return b"{" + b",".join(members) + b"}"

    def mutate(line):
        b = bytearray(line)
        for _ in range(rng.randint(1, 3)):
            if not b:
                b += b"x"
                continue
            i = rng.randrange(len(b))
            op = rng.random()
            if op < 0.3:
                del b[i]
            elif op < 0.6:
                b.insert(i, rng.choice(b'{}[]",:\\ \x00\x01\x7f\x80\xff0e.-+tnu'))
            else:
                b[i] = rng.randrange(256)
        return bytes(b)

    out = []
    for _ in range(count):
        line = ws() + obj(0) + ws()
        out.append(line)
        if rng.random() < 0.5:
            out.append(mutate(line))
        if rng.random() < 0.2:
            out.append(ws() + value(0) + ws())
    return out


def corpus():
    return systematic_lines() + random_lines(random.Random(SEED), 2000)


def build_oracle(tmp_path):
    go = shutil.which("go")
    assert go, "go not on PATH"
    env = dict(os.environ, GOTOOLCHAIN="local", GOWORK="off", GOPROXY="off", GOFLAGS="")
    out = tmp_path / "envelope_oracle"
    subprocess.run([go, "build", "-o", str(out), "."], cwd=ORACLE_DIR, env=env, check=True,
                   timeout=120)
    return str(out)


def answers(program, stdin):
    p = subprocess.run([program], input=stdin, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return p.stdout.splitlines()


def test_codec_answers_as_encoding_json(envelope_driver_bin, tmp_path):
    lines = corpus()
    stdin = b"".join(line.hex().encode() + b"\n" for line in lines)
    want = answers(build_oracle(tmp_path), stdin)
    got = answers(envelope_driver_bin, stdin)
    for w, g in itertools.zip_longest(want, got, fillvalue=b""):
        if w != g:
            n = int((w or g).split(b" ", 1)[0])
            shown = repr(lines[n]) if len(lines[n]) < 400 else repr(lines[n][:400]) + "..."
            pytest.fail(f"input {n}: {shown}\n  go:  {w[:600]!r}\n  c++: {g[:600]!r}")
