"""The transcriber's request loop, through the pipes of the real program and of its fake-engine
build: framing, malformed lines, validation texts and "release". No request here reaches an engine."""
import json
import random
import time

import pytest

from log_text import escaped
from lotisk_driver import replies, run

MALFORMED = "lotisk: malformed request: "


def shown(text):
    """text as a log line shows it."""
    return escaped(text.encode()).decode()


def err(id_, text):
    return {"id": id_, "error": {"message": "bad request: " + text}}


def nested(id_, levels):
    """A "release" request whose params hold arrays nested so that the line is levels deep."""
    k = levels - 2
    return '{"id":"%s","method":"release","params":{"x":%s%s}}' % (id_, "[" * k, "]" * k)


# (bytes sent, including any line end; expected reply or None; expected log line or None)
ROWS = [
    (b"\n", None, None),
    (b"\r\n", None, None),
    (b"   \n", None, MALFORMED + "   "),
    (b"\r\r\n", None, MALFORMED + "\\r"),
    (b'{"id":7,"method":"release"}\n', None, MALFORMED + '{"id":7,"method":"release"}'),
    (b'{"id":"a","method":"release"} x\n', None, MALFORMED + '{"id":"a","method":"release"} x'),
    (b"[1]\n", None, MALFORMED + "[1]"),
    (b'"x"\n', None, MALFORMED + '"x"'),
    (b"null\n", None, MALFORMED + "null"),
    (b'{"method":"release"}\n', None, MALFORMED + '{"method":"release"}'),
    (b'{"id":"a"}\n', None, MALFORMED + '{"id":"a"}'),
    (b'{"id":"a","method":null}\n', None, MALFORMED + '{"id":"a","method":null}'),
    (b'{"id":true,"method":"release"}\n', None, MALFORMED + '{"id":true,"method":"release"}'),
    (b'{"id":"s","method":"release"}\r\n', {"id": "s", "result": {}}, None),
    (b"\xff{\"id\":\"z\"\n", None, MALFORMED + "\ufffd{\"id\":\"z\""),
    (b'{"id":"\\ud800","method":"release"}\n', None,
     MALFORMED + '{"id":"\\ud800","method":"release"}'),
    (b"[" * 100000 + b"\n", None, MALFORMED + "[" * 100000),
    (nested("d", 90002).encode() + b"\n", None, MALFORMED + nested("d", 90002)),
    (nested("o", 10001).encode() + b"\n", None, MALFORMED + nested("o", 10001)),
    (nested("l", 10000).encode() + b"\n", {"id": "l", "result": {}}, None),
    (b'{"id":"n1","method":"release"}\x00junk\n', None,
     MALFORMED + '{"id":"n1","method":"release"}\\x00junk'),
    (b'{"id":"a\xff","method":"release"}\n', {"id": "a\ufffd", "result": {}}, None),
    (b'{"id":"a","method":"transcribe","params":[1]}\n',
     err("a", "transcribe needs audioPath + model"), None),
    (b'{"id":"b","method":"transcribe","params":{"audioPath":"x","model":5}}\n',
     err("b", "transcribe needs audioPath + model"), None),
    (b'{"id":"c","method":"transcribe","params":{"model":"base","language":"en"}}\n',
     err("c", "transcribe needs audioPath + model"), None),
    (b'{"id":"d","method":"detectLanguage","params":{"audioPath":"x"}}\n',
     err("d", "detectLanguage needs audioPath + model"), None),
    (b'{"id":"e","method":"detectLanguage","params":"x"}\n',
     err("e", "detectLanguage needs audioPath + model"), None),
    (b'{"id":"f","method":"Release"}\n', err("f", "unknown method: Release"), None),
    (b'{"id":"g","method":""}\n', err("g", "unknown method: "), None),
    (b'{"id":"h","method":"status"}\n', err("h", "unknown method: status"), None),
    (b'{"id":"i","method":"release","params":"x"}\n', {"id": "i", "result": {}}, None),
    (b'{"id":"j","method":"release","params":null,"extra":[1]}\n', {"id": "j", "result": {}}, None),
    (b'{"id":"a/b","method":"release"}\n', {"id": "a/b", "result": {}}, None),
    (b'{"id":"","method":"release"}\n', {"id": "", "result": {}}, None),
    (b'  {"method":"release", "id":"k"}  \n', {"id": "k", "result": {}}, None),
]


@pytest.fixture(params=["lotisk", "lotisk_fake"])
def lotisk_any(request, built):
    return built(request.param)


def test_request_table(lotisk_any):
    stdin = b"".join(row[0] for row in ROWS)
    code, out, err_ = run(lotisk_any, stdin)
    assert code == 0
    assert replies(out) == [r for _, r, _ in ROWS if r is not None]
    assert err_.decode("utf-8") == "".join(log + "\n" for _, _, log in ROWS if log is not None)
    # Byte forms: "/" escaped, a repaired byte sent as raw UTF-8, compact objects.
    assert b'"id":"a\\/b"' in out
    assert '"id":"a\ufffd"'.encode() in out
    for line in out.split(b"\n")[:-1]:
        compact = json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False)
        assert len(line) == len(compact.replace("/", "\\/").encode()), line


def test_end_of_input(lotisk_any):
    t = time.monotonic()
    assert run(lotisk_any, b"") == (0, b"", b"")
    # The last line counts without a line end; replies come in request order.
    stdin = b"".join(b'{"id":"%d","method":"release"}\n' % i for i in range(50))
    code, out, err_ = run(lotisk_any, stdin + b'{"id":"last","method":"release"}')
    assert code == 0 and err_ == b""
    assert [r["id"] for r in replies(out)] == [str(i) for i in range(50)] + ["last"]
    assert time.monotonic() - t < 10


def test_lines_are_read_as_lossy_utf8(lotisk_any):
    # Random non-JSON lines: each is logged as Python decodes it with "replace", which puts one
    # U+FFFD per maximal ill-formed subpart, with its control characters escaped.
    rng = random.Random(13)
    alphabet = [b for b in range(256) if b not in (0x0A, 0x0D)]
    weights = [8 if b >= 0x80 else 1 for b in alphabet]
    lines = [bytes(rng.choices(alphabet, weights, k=rng.randint(1, 12))) for _ in range(400)]
    lines = [b"\xc3" + line for line in lines]  # never valid JSON
    code, out, err_ = run(lotisk_any, b"".join(line + b"\n" for line in lines))
    assert code == 0 and out == b""
    expected = "".join(MALFORMED + shown(line.decode("utf-8", "replace")) + "\n" for line in lines)
    assert err_ == expected.encode("utf-8")
