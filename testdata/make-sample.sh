#!/usr/bin/env bash
# Makes sample.wav: a short spoken recording (16 kHz, mono, 16-bit PCM) with
# its words in a LIST/INFO comment (ICMT) chunk, so a stand-in service can
# "transcribe" it. Needs espeak-ng, sox and python3; the result is committed.
set -euo pipefail
cd "$(dirname "$0")"
words="um so this is a quick test of dictation comma and it works period"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -s 190 -w "$tmp/speech.wav" "$words"
sox "$tmp/speech.wav" -r 12000 -c 1 -b 16 "$tmp/pcm.wav"
python3 - "$tmp/pcm.wav" sample.wav "$words" <<'PY'
import struct, sys
src, dst, words = sys.argv[1], sys.argv[2], sys.argv[3].encode()
data = open(src, "rb").read()
assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
chunks, pos = [], 12
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
    if cid in (b"fmt ", b"data"):
        chunks.append(data[pos:pos + 8 + size + (size & 1)])
    pos += 8 + size + (size & 1)
text = words + b"\0"
icmt = b"ICMT" + struct.pack("<I", len(text)) + text + (b"\0" if len(text) & 1 else b"")
info = b"INFO" + icmt
chunks.append(b"LIST" + struct.pack("<I", len(info)) + info)
body = b"WAVE" + b"".join(chunks)
open(dst, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
PY
ls -l sample.wav
