#!/usr/bin/env bash
# The main job: builds the flasher and the virtual board, makes a sample
# firmware image and runs a full update of it into the virtual board with the
# real flasher executable, in real time, then prints the board's own summary.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== setting up: the packages the demo needs (scripts/setup.sh demo)"
bash scripts/setup.sh demo
echo "== building the flasher and the virtual board (build/default)"
cmake --preset default >/dev/null
cmake --build --preset default --target flasher vboard-run vboard_preload

work=build/demo
rm -rf "$work"
mkdir -p "$work"
echo "== making a 20 KiB sample image: $work/sample.bin"
# A 20 KiB sample image: a vector table, then a repeating text.
python3 - "$work/sample.bin" <<'PY'
import struct, sys
image = struct.pack('<II', 0x20002000, 0x080000c1)
text = b'NEW FIRMWARE 2.0 '
while len(image) < 20 * 1024:
    image += text
open(sys.argv[1], 'wb').write(image[:20 * 1024])
PY

echo "== flasher 15 sample.bin, on a virtual board in real time"
cd "$work"
../default/vboard/vboard-run --board board --realtime --expect sample.bin -- \
  ../default/flasher/flasher 15 sample.bin
echo "== transcript of every transfer and pause: $work/board/transcript.log"
