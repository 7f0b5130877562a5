#!/usr/bin/env bash
# Runs lotisk's transcription benchmarks with the base model converted from the fetched wheels
# (scripts/fetch-whisper-weights.sh). Builds first. Options (e.g. --rounds 5) go to step 1.
#  1. Four files transcribed by lotisk (the program, through its pipes, model cached) and by
#     whisper.cpp's own whisper-cli built from the same whisper.cpp tree (-t 4 -bs 1): about 60 s
#     and about 10 minutes of espeak-ng speech without pauses, 300 s of Debian's recorded English
#     telephone prompts back to back (asterisk-core-sounds-en-wav), and 24 of those prompts with
#     20 s of silence after every fourth. One table of the times, their ratio, the peak memory and
#     whisper-cli's encoder passes (lotisk/engine/bench/compare_whisper_cli.py).
#  2. For the same files but the 10 minutes, transcription through lotisk's manager beside one bare
#     whisper_full over the whole file in one process (transcribe_bench): the times, which split
#     off what lotisk's own audio decoding and chunking cost, and the encoder passes of each.
#  3. The time and peak resident memory of a transcription of that minute and of 2 hours of it
#     repeated, as the recorder writes it (48 kHz stereo 16-bit WAV, 1.4 GB), each in a process of
#     its own, with the time whisper.cpp's voice detector takes over the whole file and its share
#     of the transcription's. The 2-hour file takes about ten minutes on 4 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
scripts/build.sh >/dev/null
cmake --build "$TIRVO_BUILD_DIR" --target whisper-cli >/dev/null
weights="${TIRVO_WEIGHTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tirvo/whisper-weights}"
scripts/fetch-whisper-weights.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
text="The quick brown fox jumps over the lazy dog. Recording and transcription work on this \
machine. Please send the meeting notes to everyone before Friday. The weather was cold this \
morning, so we stayed inside and read the papers. Our team will present the new design next week, \
after the budget has been approved. Trains to the airport leave every twenty minutes from the \
central station. She asked whether the library opens early on Saturdays. We planted tomatoes, \
beans and sunflowers in the garden behind the house. Remember to save your work before you close \
the laptop. The museum has a new exhibition about the history of flight. My brother repaired the \
old bicycle with a few simple tools. Dinner will be ready in half an hour, so please set the \
table. The children built a tall tower out of wooden blocks. A strong wind blew the leaves across \
the empty parking lot. He wrote a long letter to his grandmother in the countryside. The concert \
was postponed because the singer had a sore throat. We should check the tires before the long \
drive to the coast."
espeak-ng -v en -s 175 -w "$work/speech-1min.wav" "$text"
# About ten minutes: the same minute ten times over.
sox $(for _ in 1 2 3 4 5 6 7 8 9 10; do echo "$work/speech-1min.wav"; done) "$work/speech-10min.wav"
# The recorded prompts in name order, tones left out: the first 300 s of them, and the first 24
# with 20 s of silence after every fourth (but the last).
prompts=()
total=0
for f in /usr/share/asterisk/sounds/en/*.wav; do
  case "$f" in *2tone* | */beep*) continue ;; esac
  prompts+=("$f")
  total=$(awk -v t="$total" -v d="$(soxi -D "$f")" 'BEGIN { print t + d }')
  if awk -v t="$total" 'BEGIN { exit !(t >= 300) }'; then break; fi
done
sox "${prompts[@]}" -r 16000 -c 1 -b 16 "$work/prompts.wav"
sox -n -r 8000 -c 1 "$work/silence-20s.wav" trim 0 20
spaced=()
for i in $(seq 0 23); do
  spaced+=("${prompts[$i]}")
  if [ $((i % 4)) = 3 ] && [ "$i" -lt 23 ]; then spaced+=("$work/silence-20s.wav"); fi
done
sox "${spaced[@]}" -r 16000 -c 1 -b 16 "$work/prompts-silences.wav"
python3 lotisk/engine/bench/compare_whisper_cli.py "$TIRVO_BUILD_DIR/lotisk/lotisk" \
  "$TIRVO_BUILD_DIR/lotisk/engine/whisper-cli" "$weights/ggml-base.bin" \
  "$work/speech-1min.wav" "$work/speech-10min.wav" "$work/prompts.wav" \
  "$work/prompts-silences.wav" "$@"
mkdir -p "$work/data/models"
ln -s "$weights/ggml-base.bin" "$work/data/models/ggml-base.bin"
for f in speech-1min prompts prompts-silences; do
  echo
  echo "$f:"
  "$TIRVO_BUILD_DIR/lotisk/engine/transcribe_bench" "$work/$f.wav" "$work/data" base 2>/dev/null
done

echo
sox "$work/speech-1min.wav" -r 48000 -c 2 -b 16 "$work/minute.wav"
copies=$(awk -v d="$(soxi -D "$work/minute.wav")" 'BEGIN { print int(7200 / d) + 1 }')
sox "$work/minute.wav" "$work/two-hours.wav" repeat $((copies - 1)) trim 0 7200
for f in minute two-hours; do
  echo
  "$TIRVO_BUILD_DIR/lotisk/engine/long_audio_bench" "$work/$f.wav" "$work/data" base 2>/dev/null
  rm -f "$work/$f.wav"
done
