"""lotisk on its real engine with real Whisper weights and real speech at levels far apart: the
sample telephone call of the pyannote.audio wheel (fetched by scripts/fetch-speech-sample.sh) as a
quiet microphone beside Debian's recorded English telephone prompts (asterisk-core-sounds-en-wav,
their transcripts in asterisk-core-sounds-en) as loud system audio, laid out as the recorder
writes a file (48 kHz, 16 bits, system audio on channel 0 and the microphone on channel 1) and
mixed down to one channel, and the call alone, quiet, under a DC offset. The levels are mixed here
with sox."""
import gzip
import pathlib
import subprocess

import pytest

from test_whisper_noisy_speech import heard, speech_sample, transcribe, words
from test_whisper_real_speech import base_data, base_model  # noqa: F401 (fixtures)

PROMPTS = pathlib.Path("/usr/share/asterisk/sounds/en_US_f_Allison")
PROMPT_TEXTS = pathlib.Path("/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz")
# Three prompts of 5 to 9 s, each said before one of three turns of the call.
PROMPT_NAMES = ["vm-newuser", "tt-allbusy", "pbx-invalidpark"]
# The call's three turns, in seconds of the sample, cut in its pauses; they hold every word of its
# transcript.
TURNS = [(6.3, 14.3), (14.3, 21.7), (21.7, 30.0)]
GAP = 1.5  # seconds between a prompt and a turn


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True)


def seconds(path):
    return float(subprocess.run(["soxi", "-D", str(path)], check=True, capture_output=True,
                                text=True).stdout)


def prompt_words():
    """The words of the prompts, as their transcripts give them."""
    texts = {}
    for line in gzip.decompress(PROMPT_TEXTS.read_bytes()).decode().splitlines():
        name, _, text = line.partition(":")
        texts[name.strip()] = text
    return [w for name in PROMPT_NAMES for w in words(texts[name])]


def conversation(folder, sample, system_db, mic_db, stereo):
    """Prompts at system_db and turns of the call at mic_db dBFS peak in alternation, GAP apart,
    at 48 kHz in 16 bits: prompts on channel 0 and the call on channel 1, or mixed into one."""
    folder = pathlib.Path(folder)
    float48 = ["-r", "48000", "-e", "floating-point", "-b", "32"]

    def silence(name, length):
        path = folder / f"{name}.wav"
        sox("-n", "-c", "1", *float48, path, "trim", "0", f"{length:.6f}")
        return path

    prompts, turns = [], []
    for i, name in enumerate(PROMPT_NAMES):
        prompts.append(folder / f"prompt{i}.wav")
        sox(PROMPTS / f"{name}.wav", *float48, prompts[-1])
    for i, (start, end) in enumerate(TURNS):
        turns.append(folder / f"turn{i}.wav")
        sox(sample, *float48, turns[-1], "trim", start, f"={end}")
    system, mic = [], []
    for i, (prompt, turn) in enumerate(zip(prompts, turns)):
        after = GAP if i == len(turns) - 1 else 2 * GAP
        system += [prompt, silence(f"s{i}", GAP + seconds(turn) + after)]
        mic += [silence(f"m{i}", seconds(prompt) + GAP), turn, silence(f"n{i}", after)]
    sox(*system, folder / "system.wav", "gain", "-n", system_db)
    sox(*mic, folder / "mic.wav", "gain", "-n", mic_db)
    out = folder / f"conversation-{system_db}-{mic_db}-{'stereo' if stereo else 'mono'}.wav"
    if stereo:
        sox("-M", folder / "system.wav", folder / "mic.wav", "-b", "16", "-D", out)
    else:
        sox("-m", "-v", "1", folder / "system.wav", "-v", "1", folder / "mic.wav", "-b", "16",
            "-D", out)
    return out


def offset_call(folder, sample, peak_db, offset):
    """The call at peak_db dBFS peak with a DC offset added (16 kHz, 16 bits)."""
    out = pathlib.Path(folder) / f"call-{peak_db}-dc-{offset}.wav"
    sox(sample, "-e", "floating-point", "-b", "32", folder / "level.wav", "gain", "-n", peak_db)
    sox(folder / "level.wav", "-b", "16", "-D", out, "dcshift", offset)
    return out


def heard_of_call(reference, result, others):
    """The share of the call's words heard, the words of the prompts (`others`) set aside first:
    each prompt word said takes one occurrence of it out of the transcript."""
    said = [w for seg in result["segments"] for w in words(seg["text"])]
    for w in others:
        if w in said:
            said.remove(w)
    return heard(reference, {"segments": [{"text": " ".join(said)}]})


@pytest.fixture(scope="module")
def call_sample():
    assert PROMPTS.is_dir() and PROMPT_TEXTS.exists(), \
        "Debian's recorded prompts are not installed: asterisk-core-sounds-en-wav and " \
        "asterisk-core-sounds-en (scripts/setup.sh installs them)"
    return speech_sample()


# (name, file maker, least share of the call's words lotisk must hear: whisper-cli's less 0.1).
# whisper-cli (the same whisper.cpp and model, 4 threads, greedy, no detector) heard, in this
# order, 0.75, 0.83, 0.83, 0.74, 0.72 and 0.75 of them; lotisk 0.77, 0.81, 0.83, 0.83, 0.83 and
# 0.79. Levelled by the loudest sample so far, and deciding on the mix alone, lotisk heard 0.19,
# 0.05, 0.57, 0.07, 0.00 and 0.17.
CASES = [
    ("stereo -3/-34 dBFS", lambda d, s: conversation(d, s, -3, -34, True), 0.65),
    ("stereo -12/-38 dBFS", lambda d, s: conversation(d, s, -12, -38, True), 0.73),
    ("stereo -20/-42 dBFS", lambda d, s: conversation(d, s, -20, -42, True), 0.73),
    ("mono -3/-38 dBFS", lambda d, s: conversation(d, s, -3, -38, False), 0.64),
    ("-45 dBFS, offset 0.05", lambda d, s: offset_call(d, s, -45, 0.05), 0.62),
    ("-55 dBFS, offset 0.01", lambda d, s: offset_call(d, s, -55, 0.01), 0.65),
]


@pytest.mark.parametrize("name,make,least", CASES, ids=[c[0] for c in CASES])
def test_quiet_speech_beside_or_after_loud_speech_is_heard(lotisk, base_data, call_sample, tmp_path,
                                                           name, make, least):
    sample, reference = call_sample
    path = make(tmp_path, sample)
    result = transcribe(lotisk, base_data, path)
    others = prompt_words() if name.startswith(("stereo", "mono")) else []
    share = heard_of_call(reference, result, others)
    assert share >= least, (share, result)
    assert result.get("language") == "en", result
    last, length = 0.0, seconds(path)
    for seg in result["segments"]:
        assert last <= seg["start"] <= seg["end"] <= length, result
        last = seg["end"]
