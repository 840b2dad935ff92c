# Sourced by the benchmarks that take turns between builds, with the script's
# own arguments ([build-dir [earlier-build-dir]], default build/release): sets
# BUILDS (the first "this" code, a second "earlier") and stops unless each
# holds the shipped program. Set ROOT before sourcing.
BUILDS=("${1:-$ROOT/build/release}")
if [ -n "${2:-}" ]; then BUILDS+=("$2"); fi
for build in "${BUILDS[@]}"; do
  [ -x "$build/vesk-connectors" ] || { echo "missing $build/vesk-connectors: build the Release tree first (./dev bench)" >&2; exit 1; }
done
