#!/usr/bin/env python3
"""Generate a tiny synthetic whisper.cpp ggml model (legacy 'ggml' container,
the format whisper_model_load() in whisper.cpp reads). Stdlib only (no numpy).

Weights are random (seeded, deterministic) so output text is garbage, but the
file exercises the real loader, encoder, decoder and sampling code end to end.

Layout (all little-endian):
  u32 magic 0x67676d6c ('ggml')
  i32 n_vocab n_audio_ctx n_audio_state n_audio_head n_audio_layer
      n_text_ctx n_text_state n_text_head n_text_layer n_mels ftype
  i32 n_mel, i32 n_fft(=201), f32[n_mel*n_fft] mel filters
  i32 n_tokens, then per token: u32 len, bytes   (loader adds specials itself)
  tensors: i32 n_dims, i32 name_len, i32 ttype(0=f32,1=f16),
           i32 ne[n_dims] (ggml order, ne[0] fastest), name, raw data
"""
import argparse
import math
import random
import struct
import sys

MAGIC = 0x67676D6C
N_VOCAB_EN = 51864          # English-only; special token ids are hard-coded up to 51863
N_TEXT_TOKENS = 50256       # regular tokens stored in file; loader appends specials
F32, F16 = 0, 1


def mel_filters(n_mels=80, n_fft=400, sr=16000):
    """Slaney-style mel filterbank (like librosa.filters.mel), shape [n_mels][1+n_fft/2]."""
    def hz_to_mel(f):
        f_sp = 200.0 / 3
        mels = f / f_sp
        min_log_hz = 1000.0
        min_log_mel = min_log_hz / f_sp
        logstep = math.log(6.4) / 27.0
        if f >= min_log_hz:
            mels = min_log_mel + math.log(f / min_log_hz) / logstep
        return mels

    def mel_to_hz(m):
        f_sp = 200.0 / 3
        freqs = f_sp * m
        min_log_hz = 1000.0
        min_log_mel = min_log_hz / f_sp
        logstep = math.log(6.4) / 27.0
        if m >= min_log_mel:
            freqs = min_log_hz * math.exp(logstep * (m - min_log_mel))
        return freqs

    n_bins = 1 + n_fft // 2
    fft_freqs = [i * sr / n_fft for i in range(n_bins)]
    m_lo, m_hi = hz_to_mel(0.0), hz_to_mel(sr / 2.0)
    mel_pts = [mel_to_hz(m_lo + (m_hi - m_lo) * i / (n_mels + 1)) for i in range(n_mels + 2)]
    out = []
    for m in range(n_mels):
        lo, c, hi = mel_pts[m], mel_pts[m + 1], mel_pts[m + 2]
        enorm = 2.0 / (hi - lo)
        row = []
        for f in fft_freqs:
            w = max(0.0, min((f - lo) / (c - lo), (hi - f) / (hi - c)))
            row.append(w * enorm)
        out.append(row)
    return out


def token_text(i):
    """Printable ASCII stand-ins for the GPT-2 tokens. id 220 must be ' '
    (whisper_full's suppress_blank does vocab.token_to_id.at(" "))."""
    if i == 220:
        return b" "
    if 33 <= i <= 126:
        return bytes([i])
    s, n = "", i
    while True:
        s = chr(ord("a") + n % 26) + s
        n //= 26
        if n == 0:
            break
    return (" " + s).encode()


class Writer:
    def __init__(self, f, seed, scale):
        self.f = f
        self.rng = random.Random(seed)
        self.scale = scale
        # pool of random values, tiled with a moving offset (fast, deterministic)
        self.pool = [self.rng.gauss(0.0, 1.0) for _ in range(65536 + 7)]
        self.count = 0

    def values(self, n, kind):
        if kind == "ones":
            return [1.0] * n
        if kind == "zeros":
            return [0.0] * n
        s = self.scale if kind == "rand" else float(kind)
        pool = self.pool
        out = []
        while len(out) < n:
            off = self.rng.randrange(len(pool) - 4096)
            take = min(n - len(out), len(pool) - off)
            out.extend(v * s for v in pool[off:off + take])
        return out

    def tensor(self, name, ne, ttype, kind="rand"):
        n = 1
        for d in ne:
            n *= d
        nb = name.encode()
        self.f.write(struct.pack("<iii", len(ne), len(nb), ttype))
        self.f.write(struct.pack("<%di" % len(ne), *ne))
        self.f.write(nb)
        vals = kind if isinstance(kind, list) else self.values(n, kind)
        assert len(vals) == n, name
        fmt = "<%de" % n if ttype == F16 else "<%df" % n
        self.f.write(struct.pack(fmt, *vals))
        self.count += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--n-state", type=int, default=64)
    ap.add_argument("--n-head", type=int, default=2)
    ap.add_argument("--n-layer", type=int, default=1)
    ap.add_argument("--n-audio-ctx", type=int, default=1500)
    ap.add_argument("--n-text-ctx", type=int, default=448)
    ap.add_argument("--ftype", type=int, default=1, choices=[0, 1], help="0=f32, 1=f16 big weights")
    ap.add_argument("--scale", type=float, default=0.05, help="stddev of random weights")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--script", default="",
                    help="words the model must 'transcribe' for every 30 s window, independent of the audio")
    ap.add_argument("--script-t1", type=float, default=1.0, help="end timestamp (s) of the scripted segment")
    ap.add_argument("--no-timestamps", action="store_true",
                    help="script for decoding without timestamps (prompt [SOT, NOT]: no timestamp tokens)")
    a = ap.parse_args()

    n, L, n_mels = a.n_state, a.n_layer, 80
    wt = F16 if a.ftype == 1 else F32   # wtype (matmul weights)
    vt = wt                              # conv weights type (f16 unless ftype f32)

    with open(a.out, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", N_VOCAB_EN, a.n_audio_ctx, n, a.n_head, L,
                            a.n_text_ctx, n, a.n_head, L, n_mels, a.ftype))
        filt = mel_filters(n_mels)
        f.write(struct.pack("<ii", n_mels, len(filt[0])))
        for row in filt:
            f.write(struct.pack("<%df" % len(row), *row))
        words = a.script.split()
        word_ids = {}
        for wd in words:
            word_ids.setdefault(wd, 1000 + len(word_ids))
        id_text = {i: (" " + wd).encode() for wd, i in word_ids.items()}
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            t = id_text.get(i) or token_text(i)
            f.write(struct.pack("<I", len(t)))
            f.write(t)

        w = Writer(f, a.seed, a.scale)
        # encoder
        w.tensor("encoder.positional_embedding", [n, a.n_audio_ctx], F32)
        w.tensor("encoder.conv1.weight", [3, n_mels, n], vt)
        w.tensor("encoder.conv1.bias", [1, n], F32, "zeros")
        w.tensor("encoder.conv2.weight", [3, n, n], vt)
        w.tensor("encoder.conv2.bias", [1, n], F32, "zeros")
        w.tensor("encoder.ln_post.weight", [n], F32, "ones")
        w.tensor("encoder.ln_post.bias", [n], F32, "zeros")

        scripted = bool(words)
        zero_out = "zeros" if scripted else "rand"   # scripted: blocks add nothing to the residual

        def block(p, cross):
            w.tensor(p + "mlp_ln.weight", [n], F32, "ones")
            w.tensor(p + "mlp_ln.bias", [n], F32, "zeros")
            w.tensor(p + "mlp.0.weight", [n, 4 * n], wt)
            w.tensor(p + "mlp.0.bias", [4 * n], F32, "zeros")
            w.tensor(p + "mlp.2.weight", [4 * n, n], wt, zero_out if p.startswith("dec") else "rand")
            w.tensor(p + "mlp.2.bias", [n], F32, "zeros")
            for a_ in (["attn"] + (["cross_attn"] if cross else [])):
                w.tensor(p + a_ + "_ln.weight", [n], F32, "ones")
                w.tensor(p + a_ + "_ln.bias", [n], F32, "zeros")
                w.tensor(p + a_ + ".query.weight", [n, n], wt)
                w.tensor(p + a_ + ".query.bias", [n], F32, "zeros")
                w.tensor(p + a_ + ".key.weight", [n, n], wt)
                w.tensor(p + a_ + ".value.weight", [n, n], wt)
                w.tensor(p + a_ + ".value.bias", [n], F32, "zeros")
                w.tensor(p + a_ + ".out.weight", [n, n], wt, zero_out if p.startswith("dec") else "rand")
                w.tensor(p + a_ + ".out.bias", [n], F32, "zeros")

        for i in range(L):
            block("encoder.blocks.%d." % i, False)
        # decoder
        if not scripted:
            w.tensor("decoder.positional_embedding", [n, a.n_text_ctx], F32)
            w.tensor("decoder.token_embedding.weight", [n, N_VOCAB_EN], wt)
        else:
            # Prompt is just [SOT] at position 0 (English-only model, no_context
            # default), so logits at position p pick the p-th output token.
            # Residual = tok_emb + pos_emb with |pos_emb| >> |tok_emb| and the
            # blocks zeroed, so LN(x) ~ 8*u_p with orthonormal mean-zero u_p;
            # tok_emb[target_p] has a big component along u_p.
            tok_beg, tok_eot = 50363, 50256
            if a.no_timestamps:
                # Prompt [SOT, NOT]: position 1 already picks the first word.
                seq = [tok_beg] + [word_ids[wd] for wd in words] + [tok_eot]
            else:
                seq = [tok_beg] + [word_ids[wd] for wd in words] + \
                      [tok_beg + int(round(a.script_t1 / 0.02)), tok_eot]
            if 2 * len(seq) > n:
                sys.exit("script too long for n_state %d (max %d words)" % (n, n // 2 - 3))

            def u(p):   # orthonormal, mean-zero directions
                v = [0.0] * n
                v[2 * p], v[2 * p + 1] = 0.7071, -0.7071
                return v
            A, beta = 1000.0, 5.0
            pe = []
            for pos in range(a.n_text_ctx):
                pe.extend(x * A for x in u(min(pos, len(seq) - 1)))
            w.tensor("decoder.positional_embedding", [n, a.n_text_ctx], F32, pe)
            te = w.values(n * N_VOCAB_EN, "0.01")
            for pos, tok in enumerate(seq):
                for k, x in enumerate(u(pos)):
                    te[tok * n + k] += beta * x
            w.tensor("decoder.token_embedding.weight", [n, N_VOCAB_EN], wt, te)
        w.tensor("decoder.ln.weight", [n], F32, "ones")
        w.tensor("decoder.ln.bias", [n], F32, "zeros")
        for i in range(L):
            block("decoder.blocks.%d." % i, True)
        size = f.tell()
    print("wrote %s: %d tensors, %.2f MB" % (a.out, w.count, size / 1e6), file=sys.stderr)


if __name__ == "__main__":
    main()
