"""The listings and the monitor's start-up of `pendrel_sim`, whose audio layer is scripted through
the "audio" section of PENDREL_SIM_SCRIPT: the cases a real sound server cannot produce."""
import json
import os

from pendrel_pipes import request, run_lines

SCRIPT = {
    "audio": {
        "devices": [
            {"uid": "D1", "name": None},                      # no name: the UID stands in
            {"uid": "S1", "name": "Speakers", "input": False},  # no input streams
            {"uid": None, "name": "No UID"},
            {"uid": "D2", "name": "USB Mic", "running": True},
        ],
        "processes": [
            {"pid": 0, "input": True, "bundleId": "coreaudiod", "inputDevices": ["D1"]},
            {"pid": 4242},                                   # neither name nor bundle id
            {"pid": 4343, "output": True, "name": "Player"},  # a name, no bundle id
            {"pid": 4444, "input": True, "bundleId": "zoom", "name": "Zoom",
             "inputDevices": ["D2", "D1", "S1"]},
        ],
        "failures": [{"object": "system", "selector": "prs#", "listener": -6}],
    }
}


def run_sim(bin_, tmp_path, script, lines):
    path = tmp_path / "script.json"
    path.write_text(json.dumps(script))
    env = dict(os.environ, PENDREL_SIM_SCRIPT=str(path))
    return run_lines(bin_, b"".join(line + b"\n" for line in lines), env=env)


def test_scripted_listings_and_a_failed_list_listener(pendrel_sim_bin, tmp_path):
    run = run_sim(pendrel_sim_bin, tmp_path, SCRIPT, [
        request("1", "audioProcesses"), request("2", "inputDevices"),
        request("3", "callMicDevices")])
    assert run.code == 0
    assert run.reply("1")["result"]["processes"] == [
        {"pid": 0, "name": "coreaudiod", "usingMic": True, "playing": False,
         "inputDeviceUIDs": ["D1"], "bundleId": "coreaudiod"},
        {"pid": 4343, "name": "Player", "usingMic": False, "playing": True,
         "inputDeviceUIDs": []},
        {"pid": 4444, "name": "Zoom", "usingMic": True, "playing": False,
         "inputDeviceUIDs": ["D2", "D1", "S1"], "bundleId": "zoom"},
    ]
    # No default device: every isDefault is false.
    assert run.reply("2")["result"]["devices"] == [
        {"uid": "D1", "name": "D1", "isDefault": False, "isRunningSomewhere": False},
        {"uid": "D2", "name": "USB Mic", "isDefault": False, "isRunningSomewhere": True},
    ]
    assert sorted(run.reply("3")["result"]["deviceUIDs"]) == ["D1", "D2", "S1"]
    assert run.log[:2] == [
        b"pendrel: process-list listener registered: FAILED(-6)",
        b"pendrel: attached input listener to 4 new audio process(es) (4 watched)",
    ]
    assert run.events == []


def test_bad_scripts_are_refused_with_the_member(pendrel_sim_bin, tmp_path):
    script = {"audio": {"processes": [{"pid": 1, "inputDevices": ["nowhere"]}]}}
    run = run_sim(pendrel_sim_bin, tmp_path, script, [])
    assert run.code != 0
    assert b"unknown device nowhere" in run.stderr
