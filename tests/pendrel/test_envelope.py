"""The request envelope of the real recorder: framing, malformed lines, the reply lines' form."""
import json
import re

from log_text import escaped
from pendrel_pipes import request

STATUS_NEEDS = {"message": "status needs recordingId"}


def nested(id_, levels):
    """A "status" request whose params hold arrays nested so that the line is levels deep."""
    k = levels - 2
    return b'{"id":"%s","method":"status","params":{"x":%s%s}}' % (
        id_.encode(), b"[" * k, b"]" * k)


# (line as sent without its line end, reply expected or None, logged as malformed, its control
# characters escaped)
ENVELOPE_CASES = [
    (b"", None, False),
    (b"   ", None, True),
    (b"\t", None, True),
    (b'{"id":7,"method":"status"}', None, True),
    (b'{"id":null,"method":"status"}', None, True),
    (b'{"method":"status"}', None, True),
    (b'{"id":"m1"}', None, True),
    (b'{"id":"m2","method":5}', None, True),
    (b'[{"id":"m3","method":"status"}]', None, True),
    (b"5", None, True),
    (b'"x"', None, True),
    (b"null", None, True),
    (b'{"id":"m4","method":"status"} x', None, True),
    (b'{"id":"m5","method":"status"}{}', None, True),
    (b'{"id":"m6","method":"status"} // note', None, True),
    (b'{"id":"m7\xff","method":"status"}', None, True),
    (b'{"id":"m8","method":"status","x":"\xc3"}', None, True),
    (b"\xef\xbb\xbf{}", None, True),
    (b"[" * 100000, None, True),
    (nested("deep", 100002), None, True),
    (nested("over", 10001), None, True),
    (nested("limit", 10000), {"id": "limit", "error": STATUS_NEEDS}, False),
    (b'{"id":"n1","method":"status"}\x00junk', None, True),
    (b'{"id":"n2","method":"status"}\x00', None, True),
    (b'{"id":"a","method":"status"}', {"id": "a", "error": STATUS_NEEDS}, False),
    (b'{"id":"p1","method":"status","params":[]}', {"id": "p1", "error": STATUS_NEEDS}, False),
    (b'{"id":"p2","method":"status","params":null}', {"id": "p2", "error": STATUS_NEEDS}, False),
    (b'{"id":"p3","method":"status","params":"x"}', {"id": "p3", "error": STATUS_NEEDS}, False),
    (b'{"id":"p4","method":"status","params":12}', {"id": "p4", "error": STATUS_NEEDS}, False),
    (b'{"id":"p5","method":"cancel","params":{"recordingId":3,"extra":[1]},"x":1}',
     {"id": "p5", "result": {}}, False),
    (b'{"id":"d1","method":"status","params":{"recordingId":"x"},'
     b'"params":{"recordingId":1}}',
     {"id": "d1", "result": {"elapsedMs": 0, "levelMic": 0, "levelSystem": 0,
                             "micStalledMs": 0}}, False),
    (b'{"id":"u1","method":"Start"}', {"id": "u1", "error": {"message": "unknown method: Start"}},
     False),
    (b'{"id":"u2","method":""}', {"id": "u2", "error": {"message": "unknown method: "}}, False),
    (b'{"id":"u3","method":"sta\\u0074us"}', {"id": "u3", "error": STATUS_NEEDS}, False),
    (b'{"id":"","method":"cancel","params":{"recordingId":1}}', {"id": "", "result": {}}, False),
    (b'  {"id":"w1","method":"cancel","params":{"recordingId":1}}  ',
     {"id": "w1", "result": {}}, False),
]


def test_envelope_table(run_pendrel):
    stdin = b"".join(line + b"\n" for line, _, _ in ENVELOPE_CASES)
    stdin += b"\r\n"  # a line of just "\r\n" is empty too
    stdin += request("crlf", "cancel", {"recordingId": 1}) + b"\r\n"
    stdin += request("last", "cancel", {"recordingId": 1})  # no line end: still served
    run = run_pendrel(stdin)
    assert run.code == 0
    expected = [reply for _, reply, _ in ENVELOPE_CASES if reply is not None]
    expected += [{"id": "crlf", "result": {}}, {"id": "last", "result": {}}]
    assert run.replies == expected  # one reply each, in request order
    assert run.malformed == [escaped(line) for line, _, logged in ENVELOPE_CASES if logged]


def test_reply_byte_form(run_pendrel):
    stdin = b"\n".join([
        request("a/b", "cancel", {"recordingId": 1}),
        request("s", "status", {"recordingId": 1}),
        request("e", "stop", {"recordingId": -5}),
        request("i", "inputDevices"),
    ]) + b"\n"
    run = run_pendrel(stdin)
    assert run.code == 0
    lines = run.reply_lines
    assert len(lines) == 4
    for raw in lines:
        outside_strings = re.sub(rb'"(?:[^"\\]|\\.)*"', b'""', raw)
        assert not re.search(rb"\s", outside_strings), raw  # compact
        assert b"/" not in raw.replace(b"\\/", b"")  # every "/" is written "\/"
    assert lines[0] in (b'{"id":"a\\/b","result":{}}', b'{"result":{},"id":"a\\/b"}')
    cancel, status, stop, devices = [json.loads(raw) for raw in lines]
    assert cancel == {"id": "a/b", "result": {}}

    assert set(status) == {"id", "result"}
    values = status["result"]
    assert set(values) == {"elapsedMs", "levelMic", "levelSystem", "micStalledMs"}
    assert type(values["elapsedMs"]) is int and type(values["micStalledMs"]) is int
    assert values == {"elapsedMs": 0, "levelMic": 0, "levelSystem": 0, "micStalledMs": 0}

    assert stop == {"id": "e", "error": {"message": "recording -5 is not active"}}
    assert set(devices) == {"id", "result"} and isinstance(devices["result"]["devices"], list)


def test_listings_answer_with_their_keys(run_pendrel):
    methods = [("audioProcesses", "processes"), ("inputDevices", "devices"),
               ("callMicDevices", "deviceUIDs"), ("windowList", "windows")]
    run = run_pendrel(b"".join(request(m, m, {"ignored": 1}) + b"\n" for m, _ in methods))
    assert run.code == 0
    for method, key in methods:
        reply = run.reply(method)
        assert set(reply) == {"id", "result"}, reply
        assert list(reply["result"]) == [key] and isinstance(reply["result"][key], list)
