"""Parameter checks of every method and the integer-parameter rules, through the real recorder
with no recording active."""
from pendrel_pipes import request

START = "start needs recordingId + outDir"
SET_INPUT = "setInputDevice needs recordingId + deviceUID"

# (method, params or None for absent, validation text)
VALIDATION_CASES = [
    ("start", None, START),
    ("start", {"recordingId": 1}, START),
    ("start", {"outDir": "/tmp"}, START),
    ("start", {"recordingId": 1, "outDir": 5}, START),
    ("start", {"recordingId": 1, "outDir": None}, START),
    ("start", {"recordingId": 1, "outDir": ["/tmp"]}, START),
    ("start", {"recordingId": "4x", "outDir": "/tmp"}, START),
    ("start", {"recordingid": 1, "outdir": "/tmp"}, START),  # names are case-sensitive
    ("stop", None, "stop needs recordingId"),
    ("stop", {"recordingId": None}, "stop needs recordingId"),
    ("cancel", {}, "cancel needs recordingId"),
    ("cancel", {"recordingId": "1.5"}, "cancel needs recordingId"),
    ("status", {"recordingId": {}}, "status needs recordingId"),
    ("setInputDevice", None, SET_INPUT),
    ("setInputDevice", {"recordingId": 1}, SET_INPUT),
    ("setInputDevice", {"deviceUID": "x"}, SET_INPUT),
    ("setInputDevice", {"recordingId": 1, "deviceUID": 3}, SET_INPUT),
    ("setInputDevice", {"recordingId": [], "deviceUID": "x"}, SET_INPUT),
    # Valid parameters reach the operation, which has nothing to act on.
    ("stop", {"recordingId": 9}, "recording 9 is not active"),
    ("setInputDevice", {"recordingId": "-2", "deviceUID": "x"}, "recording -2 is not active"),
]


def test_validation_texts(run_pendrel):
    lines = [request(f"v{i}", m, p) for i, (m, p, _) in enumerate(VALIDATION_CASES)]
    run = run_pendrel(b"\n".join(lines) + b"\n")
    assert run.code == 0
    assert run.replies == [{"id": f"v{i}", "error": {"message": text}}
                           for i, (_, _, text) in enumerate(VALIDATION_CASES)]


MAX = 2**63 - 1
MIN = -2**63

# (JSON text of "recordingId", the id it reads as, or None for no value)
INT_PARAM_CASES = [
    ("12", 12), ("-12", -12), ('"12"', 12), ('"+7"', 7), ('"-3"', -3), ('"007"', 7),
    ("42.9", 42), ("-3.7", -3), ("12.0", 12), ("-0.2", 0), ("1E2", 100),
    ("true", 1), ("false", 0),
    ('"4x"', None), ('"1.5"', None), ('" 12"', None), ('"12 "', None), ('""', None),
    ('"+"', None), ('"-"', None), ('"+-1"', None), ("null", None), ("[]", None), ("{}", None),
    ('"\\u0031\\u0032"', 12),  # escapes decode to the digits "12"
    ('"9223372036854775807"', MAX), ('"-9223372036854775808"', MIN),
    ("9223372036854775807", MAX), ("-9223372036854775808", MIN),
    ('"9223372036854775808"', None), ('"-9223372036854775809"', None),
    ("9223372036854775808", None), ("18446744073709551615", None), ("1e300", None),
    ("-1e300", None),
]


def test_int_param_table(run_pendrel):
    # "status" tells a value from no value; "stop" (nothing is active) names the id it read.
    lines = []
    for i, (text, _) in enumerate(INT_PARAM_CASES):
        for method in ("status", "stop"):
            lines.append(b'{"id":"%s%d","method":"%s","params":{"recordingId":%s}}'
                         % (method.encode(), i, method.encode(), text.encode()))
    run = run_pendrel(b"\n".join(lines) + b"\n")
    assert run.code == 0
    for i, (text, value) in enumerate(INT_PARAM_CASES):
        status, stop = run.reply(f"status{i}"), run.reply(f"stop{i}")
        if value is None:
            assert status["error"]["message"] == "status needs recordingId", text
            assert stop["error"]["message"] == "stop needs recordingId", text
        else:
            assert status["result"]["elapsedMs"] == 0, text
            assert stop["error"]["message"] == f"recording {value} is not active", text


def test_start_parameter_forms_reach_start(run_pendrel, tmp_path):
    # Whatever this build's start does with them, well-formed parameters pass the check: the
    # reply is never the validation text.
    forms = [
        {"recordingId": 1, "outDir": str(tmp_path / "missing"), "deviceUIDs": "x"},
        {"recordingId": "2", "outDir": str(tmp_path / "missing"), "deviceUIDs": ["x", 3, "y"],
         "deviceUID": 5},
    ]
    run = run_pendrel(b"".join(request(f"s{i}", "start", p) + b"\n"
                               for i, p in enumerate(forms)))
    assert run.code == 0
    for i in range(len(forms)):
        reply = run.reply(f"s{i}")
        assert reply.get("error", {}).get("message") != START, reply
