#!/usr/bin/env bash
# The main job on the bundled sample: round trip of the shared encodings.
set -euo pipefail
BUILD=${1:-build}
"$BUILD/bin/qv5_varint_demo"
