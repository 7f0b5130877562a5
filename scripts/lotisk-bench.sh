#!/usr/bin/env bash
# Runs lotisk's transcription benchmark: about 60 s of espeak-ng speech transcribed with the base
# model converted from the fetched wheels (scripts/fetch-whisper-weights.sh), twice through the
# transcriber's manager and once as the bare engine call. Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
scripts/build.sh >/dev/null
weights="${TIRVO_WEIGHTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tirvo/whisper-weights}"
if [ ! -f "$weights/ggml-base.bin" ]; then
  python3 scripts/convert_whisper_ct2.py "$weights/wheels" "$weights/ggml-base.bin"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/models"
ln -s "$weights/ggml-base.bin" "$work/data/models/ggml-base.bin"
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
espeak-ng -v en -s 175 -w "$work/speech.wav" "$text"
echo "speech: $(soxi -D "$work/speech.wav") s, $(nproc) cores"
"$TIRVO_BUILD_DIR/lotisk/engine/transcribe_bench" "$work/speech.wav" "$work/data" base
