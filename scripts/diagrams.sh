#!/usr/bin/env bash
# Renders the diagrams of docs/architecture.md from their text sources in docs/diagrams/: each
# *.dot with Graphviz's dot, each *.msc with mscgen, into a PNG of the same name beside it. The
# PNGs are committed, so that the documents read without this; run it after changing a source,
# and commit the source and its PNG together.
#
# Needs graphviz and mscgen (./scripts/setup.sh --diagrams installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

if (($#)); then
  echo "usage: $0" >&2
  exit 2
fi

./scripts/setup.sh --diagrams --no-wine-prefix

dir=docs/diagrams
# The fonts are named, not left to each machine's default, so that a re-render looks the same.
font="DejaVu Sans"
for src in "$dir"/*.dot "$dir"/*.msc; do
  [ -e "$src" ] || continue
  name=$(basename "${src%.*}")
  png="$dir/$name.png"
  case "$src" in
    *.dot) dot -Tpng -Gdpi=96 -Nfontname="$font" -Efontname="$font" -Gfontname="$font" \
               "$src" -o "$png" ;;
    *.msc) mscgen -T png -F "$font:size=11" -o "$png" "$src" ;;
  esac
  echo "diagrams: $png"
done
