"""End of input and a host that stops reading, for the real recorder with no recording active."""
import subprocess

from pendrel_pipes import MALFORMED, TIMEOUT, request


def test_end_of_input_when_idle_writes_nothing_and_exits_0(run_pendrel):
    run = run_pendrel(b"")
    assert run.code == 0
    assert run.stdout == b""
    assert not run.malformed


def test_stdout_closed_early_is_not_fatal(pendrel_bin, tmp_path):
    # With stdout's reader gone every reply write fails; the loop must go on (the malformed line
    # after the replies is still logged) and the exit status stays 0. Python restores SIGPIPE's
    # default action in the child, so a program that did not ignore it would die here.
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        p = subprocess.Popen([pendrel_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=err)
        p.stdout.close()
        lines = [request(f"r{i}", "cancel", {"recordingId": i}) for i in range(200)]
        lines.append(b"after the replies")
        p.stdin.write(b"\n".join(lines) + b"\n")
        p.stdin.close()
        code = p.wait(timeout=TIMEOUT)
    assert code == 0
    assert MALFORMED + b"after the replies" in err_path.read_bytes().split(b"\n")
