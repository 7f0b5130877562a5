#!/usr/bin/env python3
"""Writes a tiny Whisper model in whisper.cpp's ggml format whose answers are known in advance,
for the speech engine's plumbing tests (download, load, transcription, language detection).

    synth_ggml_model.py OUT.bin [--expect OUT.json] [--kind english|conv-f32|no-dash|split-utf8]

The file is the same byte for byte on every run (no random source: weights come from a fixed
integer hash). It has 1 encoder and 1 decoder layer of width 32, the multilingual vocabulary size
(51865, 99 languages) and loads in whisper.cpp like a real model (about 4 MB).

How the answers are fixed: every decoder block writes zeros into the residual stream (the output
projections of attention and MLP are zero) and the positional embedding is zero, so the final
layer norm sees only the embedding of the last input token, and the logits are that token's
normalised embedding dotted with every token's embedding (the embedding is tied). Orthogonal
zero-mean directions (rows of a 32x32 Hadamard matrix) then make a chain of next tokens:

    <|transcribe|> -> <|0.00|> -> " hello" -> <|2.00|> -> <|endoftext|>

so each decoded 30 s window gives one segment " hello" from 0.00 s to 2.00 s after the window's
start. For language detection the decoder sees <|startoftranscript|> alone; its embedding is a
row of the Hadamard matrix, the layer norm turns it into exactly +-1, and each language token's
logit is an exact multiple of 1/64 chosen here; "de" gets the largest, so the expected language
and its probability (softmax over the 99 language tokens) follow exactly. The 100th entry of
whisper.cpp's language list ("yue") maps onto <|translate|> in a 99-language model; it gets a
high logit too, so a caller that does not leave it out gets a different probability.

--expect writes {"language", "probability", "text", "segment_seconds"} for the tests.
"""
import argparse
import json
import math
import os
import struct
import sys

N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_STATE = 32
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1
F32, F16 = 0, 1
WORD_ID = 1000
WORD = " hello"


class Layout:
    """Token ids of a multilingual (51865: 99 languages) or English-only (51864) vocabulary."""

    def __init__(self, english_only):
        self.n_vocab = 51864 if english_only else 51865
        # ordinary tokens written in the file; whisper.cpp adds the special ones
        self.n_text_tokens = 50256 if english_only else 50257
        self.eot = self.n_text_tokens
        self.sot = self.eot + 1
        self.n_langs = 0 if english_only else self.n_vocab - 51765 - 1
        # whisper.cpp places the task tokens as if there were 98 languages plus the real count
        self.translate = self.sot + 1 + (99 if english_only else self.n_langs)
        self.transcribe = self.translate + 1
        self.ts_begin = self.transcribe + 5  # <|0.00|>: after solm, prev, nosp, notimestamps
        self.ts_end = self.ts_begin + 100  # <|2.00|>


LANG_DE = 2  # whisper.cpp's id of "de"
LANG_LOGIT_DE = 3.0
LANG_LOGIT_YUE = 2.0  # the <|translate|> token read as language id 99


def hadamard(n):
    h = [[1.0]]
    while len(h) < n:
        h = [row + row for row in h] + [row + [-v for v in row] for row in h]
    return h


def hashed(n, salt, scale):
    """n deterministic values in [-scale, scale) from an integer hash of each index."""
    out = []
    base = salt * 0x9E3779B1
    for i in range(n):
        x = ((i + base) * 2654435761) & 0xFFFFFFFF
        x ^= x >> 15
        x = (x * 2246822519) & 0xFFFFFFFF
        x ^= x >> 13
        out.append(scale * (2.0 * x / 4294967296.0 - 1.0))
    return out


def language_logits():
    """Exact logits of the 100 entries of whisper.cpp's language list (multiples of 1/64)."""
    base = [round(v * 64.0) / 64.0 for v in hashed(100, 7, 1.5)]
    base[LANG_DE] = LANG_LOGIT_DE
    base[99] = LANG_LOGIT_YUE
    assert max(base[:99]) == LANG_LOGIT_DE and base[:99].count(LANG_LOGIT_DE) == 1
    return base


def token_embedding(t):
    """The tied token embedding of layout t, rows of N_STATE values, flattened."""
    h = hadamard(N_STATE)
    unit = [[v / math.sqrt(N_STATE) for v in row] for row in h]  # rows 1.. orthonormal, mean 0

    def mix(*terms):
        return [sum(c * unit[k][d] for c, k in terms) for d in range(N_STATE)]

    e = hashed(t.n_vocab * N_STATE, 1, 0.01)  # the background: logits near 0
    rows = {
        # The decoding chain (see the module text); coefficients leave each wanted token ahead
        # of the rest by a wide margin, so the average log-probability stays near 0 (no fallback).
        t.transcribe: mix((4.0, 1)),
        t.ts_begin: mix((4.0, 1), (6.0, 2)),
        WORD_ID: mix((5.0, 2), (3.0, 3)),
        t.ts_end: mix((12.0, 3), (8.0, 4)),
        t.eot: mix((30.0, 4)),
        # Language detection: <|startoftranscript|> is a row of +-64; the layer norm turns it
        # into exactly +-1 (the epsilon vanishes against a variance of 4096 in f32), so a
        # language token of logit c is c/32 times that row and its logit comes out exactly c.
        t.sot: [64.0 * v for v in h[5]],
    }
    for lang, c in enumerate(language_logits()[:t.n_langs + 1 if t.n_langs else 0]):
        rows[t.sot + 1 + lang] = [c / N_STATE * v for v in h[5]]
    if not t.n_langs:
        # An English-only model's prompt is <|startoftranscript|> alone: the chain starts there.
        rows[t.sot] = rows[t.transcribe]
    for tok, row in rows.items():
        e[tok * N_STATE:(tok + 1) * N_STATE] = row
    return e


def expected_detection():
    logits = language_logits()[:99]
    top = max(logits)
    weights = [math.exp(v - top) for v in logits]
    return "de", weights[LANG_DE] / sum(weights)


def vocabulary(t, kind):
    words = [f"t{i}".encode() for i in range(t.n_text_tokens)]
    words[220] = b" "  # whisper.cpp looks these three up by text
    words[532] = b" -" if kind != "no-dash" else b"t532"
    words[705] = b" '"
    # split-utf8: the word ends in the first byte of a two-byte character, as a token boundary can
    # leave it.
    words[WORD_ID] = WORD.encode() if kind != "split-utf8" else b" ok\xc3"
    if t.n_langs:
        words[-1] = b""  # as in the real multilingual vocabulary
    return words


def tensors(t, kind, n_text):
    """(name, PyTorch shape, flat values, ggml type) in whisper.cpp's order."""
    s, a = N_STATE, N_AUDIO_CTX
    conv = F32 if kind == "conv-f32" else F16
    salt = [100]

    def rnd(*shape):
        salt[0] += 1
        return (shape, hashed(math.prod(shape), salt[0], 0.05))

    def const(value, *shape):
        return (shape, [value] * math.prod(shape))

    def ln(prefix, n):
        return [(prefix + ".weight", *const(1.0, n), F32), (prefix + ".bias", *const(0.0, n), F32)]

    out = [
        ("encoder.positional_embedding", *rnd(a, s), F32),
        ("encoder.conv1.weight", *rnd(s, N_MELS, 3), conv),
        ("encoder.conv1.bias", *rnd(s, 1), F32),
        ("encoder.conv2.weight", *rnd(s, s, 3), conv),
        ("encoder.conv2.bias", *rnd(s, 1), F32),
        *ln("encoder.ln_post", s),
    ]
    for i in range(N_LAYER):
        p = f"encoder.blocks.{i}."
        out += [
            *ln(p + "mlp_ln", s),
            (p + "mlp.0.weight", *rnd(4 * s, s), F16),
            (p + "mlp.0.bias", *const(0.0, 4 * s), F32),
            (p + "mlp.2.weight", *rnd(s, 4 * s), F16),
            (p + "mlp.2.bias", *const(0.0, s), F32),
            *ln(p + "attn_ln", s),
            (p + "attn.query.weight", *rnd(s, s), F16),
            (p + "attn.query.bias", *const(0.0, s), F32),
            (p + "attn.key.weight", *rnd(s, s), F16),
            (p + "attn.value.weight", *rnd(s, s), F16),
            (p + "attn.value.bias", *const(0.0, s), F32),
            (p + "attn.out.weight", *rnd(s, s), F16),
            (p + "attn.out.bias", *const(0.0, s), F32),
        ]
    out += [
        ("decoder.positional_embedding", *const(0.0, n_text, s), F32),
        ("decoder.token_embedding.weight", (t.n_vocab, s), token_embedding(t), F16),
        *ln("decoder.ln", s),
    ]
    for i in range(N_LAYER):
        p = f"decoder.blocks.{i}."
        for kind in ("attn", "cross_attn"):
            out += [
                *ln(p + kind + "_ln", s),
                (p + kind + ".query.weight", *rnd(s, s), F16),
                (p + kind + ".query.bias", *const(0.0, s), F32),
                (p + kind + ".key.weight", *rnd(s, s), F16),
                (p + kind + ".value.weight", *rnd(s, s), F16),
                (p + kind + ".value.bias", *const(0.0, s), F32),
                # zero: the block adds nothing to the residual stream
                (p + kind + ".out.weight", *const(0.0, s, s), F16),
                (p + kind + ".out.bias", *const(0.0, s), F32),
            ]
        out += [
            *ln(p + "mlp_ln", s),
            (p + "mlp.0.weight", *rnd(4 * s, s), F16),
            (p + "mlp.0.bias", *const(0.0, 4 * s), F32),
            (p + "mlp.2.weight", *const(0.0, s, 4 * s), F16),
            (p + "mlp.2.bias", *const(0.0, s), F32),
        ]
    return out


def write_model(f, kind, n_text=N_TEXT_CTX):
    t = Layout(kind == "english")
    f.write(struct.pack("<I", 0x67676D6C))
    f.write(struct.pack("<11i", t.n_vocab, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER, n_text,
                        N_STATE, N_HEAD, N_LAYER, N_MELS, FTYPE_F16))
    f.write(struct.pack("<2i", N_MELS, N_FFT))
    f.write(struct.pack(f"<{N_MELS * N_FFT}f", *([1.0 / N_FFT] * (N_MELS * N_FFT))))
    words = vocabulary(t, kind)
    f.write(struct.pack("<i", len(words)))
    for w in words:
        f.write(struct.pack("<I", len(w)) + w)
    for name, shape, values, ttype in tensors(t, kind, n_text):
        dims = shape[::-1]  # ggml order
        raw = name.encode()
        f.write(struct.pack(f"<3i{len(dims)}i", len(dims), len(raw), ttype, *dims))
        f.write(raw)
        f.write(struct.pack(f"<{len(values)}{'e' if ttype == F16 else 'f'}", *values))


KINDS = ("multilingual", "english", "conv-f32", "no-dash", "split-utf8")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--expect", help="write the expected answers as JSON here")
    ap.add_argument("--kind", default="multilingual", choices=KINDS,
                    help="english: an English-only vocabulary (no language tokens); conv-f32 and "
                         "no-dash: files whisper.cpp would abort on (f32 convolution weights, no "
                         "\" -\" token), for the model check; split-utf8: the decoded word is "
                         "not valid UTF-8")
    ap.add_argument("--text-ctx", type=int, default=N_TEXT_CTX,
                    help="the decoder's text context (n_text_ctx and the rows of its positional "
                         "embedding), for models whisper.cpp cannot decode with")
    args = ap.parse_args()
    tmp = f"{args.out}.tmp.{os.getpid()}"
    with open(tmp, "wb") as f:
        write_model(f, args.kind, args.text_ctx)
    os.replace(tmp, args.out)
    if args.expect:
        lang, p = expected_detection() if args.kind != "english" else ("en", 1.0)
        with open(args.expect, "w") as f:
            json.dump({"language": lang, "probability": p, "text": WORD.strip(),
                       "segment_seconds": 2.0}, f)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
