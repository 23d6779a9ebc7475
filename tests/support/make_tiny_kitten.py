#!/usr/bin/python3
"""Builds a tiny Kitten-shaped voice model folder for the offline voice's tests.

    make_tiny_kitten.py OUT_DIR [--without-metadata KEY]

OUT_DIR receives model.fp32.onnx, voices.bin and tokens.txt (the test setup
links espeak-ng-data beside them). --without-metadata leaves one metadata
entry out, which the library cannot load.
The graph maps (input_ids int64[1,N], style float[1,D], speed float[1])
to waveform float[N*K]: each token becomes K samples of a sine burst whose
amplitude is mean(style)*speed.  Needs only python3-onnx + python3-numpy.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 24000
SAMPLES_PER_TOKEN = 240          # 10 ms per token
STYLE_ROWS, STYLE_DIM = 4, 8     # style_dim metadata "rows,dim"
SPEAKERS = [f"speaker-{i}" for i in range(8)]  # eight, as the released Kitten models have


def vocab():
    # Kitten/Kokoro-style symbol table: pad, punctuation (incl. space),
    # ASCII letters, IPA letters and marks produced by espeak-ng.
    pad = "$"
    punct = ';:,.!?¡¿—…"«»“” '
    letters = "".join(chr(c) for c in range(ord("A"), ord("Z") + 1)) + \
        "".join(chr(c) for c in range(ord("a"), ord("z") + 1))
    ipa = ("ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌ"
           "ɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'̩ᵻ")
    out, seen = [], set()
    for s in pad + punct + letters + ipa:
        if s not in seen:
            seen.add(s)
            out.append(s)
    return out


def build_graph(without=None):
    k = SAMPLES_PER_TOKEN
    t = np.arange(k, dtype=np.float32)
    burst = (np.sin(2 * np.pi * 440.0 * t / SAMPLE_RATE) *
             np.hanning(k)).astype(np.float32)
    inits = [
        numpy_helper.from_array(burst, "burst"),                       # [K]
        numpy_helper.from_array(np.array([2], np.int64), "ax2"),
        numpy_helper.from_array(np.array([-1], np.int64), "flat"),
        numpy_helper.from_array(np.array(0.0, np.float32), "zero"),
        numpy_helper.from_array(np.array(1.0, np.float32), "one"),
        numpy_helper.from_array(np.array(k, np.int64), "k_i64"),
    ]
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "zero"], ["z"]),
        helper.make_node("Add", ["z", "one"], ["ones"]),                # [1,N]
        helper.make_node("Unsqueeze", ["ones", "ax2"], ["ones3"]),      # [1,N,1]
        helper.make_node("Mul", ["ones3", "burst"], ["tiled"]),         # [1,N,K]
        helper.make_node("ReduceMean", ["style"], ["gain"], keepdims=0),
        helper.make_node("Mul", ["tiled", "gain"], ["scaled"]),
        helper.make_node("Mul", ["scaled", "speed"], ["scaled2"]),
        helper.make_node("Reshape", ["scaled2", "flat"], ["waveform"]),  # [N*K]
        helper.make_node("Mul", ["input_ids", "k_i64"], ["dur0"]),
        helper.make_node("Mul", ["dur0", "k_i64"], ["dur1"]),
        helper.make_node("Reshape", ["dur1", "flat"], ["duration"]),
    ]
    # duration is a dummy int64 second output, like the real model's.
    g = helper.make_graph(
        nodes, "tiny_kitten",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "N"]),
         helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, STYLE_DIM]),
         helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, ["S"]),
         helper.make_tensor_value_info("duration", TensorProto.INT64, ["N2"])],
        inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    meta = {
        "model_type": "kitten-tts",
        "has_espeak": 1,
        "sample_rate": SAMPLE_RATE,
        "version": 8,
        "voice": "en-us",
        "max_token_len": 400,
        "start_id": 0,
        "end_id": 10,
        "pad_id": 0,
        "add_pad_after_end": 1,
        "style_dim": f"{STYLE_ROWS},{STYLE_DIM}",
        "n_speakers": len(SPEAKERS),
        "speaker_names": ",".join(SPEAKERS),
        "speaker_speed_priors": ",".join("1.0" for _ in SPEAKERS),
        "comment": "synthetic test model, not speech",
    }
    meta.pop(without, None)
    for key, val in meta.items():
        p = m.metadata_props.add()
        p.key, p.value = key, str(val)
    onnx.checker.check_model(m)
    return m


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--without-metadata", dest="without")
    args = parser.parse_args()
    out = args.out
    os.makedirs(out, exist_ok=True)
    onnx.save(build_graph(args.without), os.path.join(out, "model.fp32.onnx"))
    # voices.bin: raw little-endian float32, n_speakers x rows x dim
    v = np.full((len(SPEAKERS), STYLE_ROWS, STYLE_DIM), 0.5, np.float32)
    for i in range(len(SPEAKERS)):
        v[i] *= 1.0 - 0.05 * i  # each speaker a little quieter: told apart in tests
    v.tofile(os.path.join(out, "voices.bin"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, s in enumerate(vocab()):
            f.write(f"{s} {i}\n")


if __name__ == "__main__":
    main()
