# Sourced by scripts/run.sh and scripts/test.sh: the options of their build trees.
#
#   configure DIR TYPE SANITIZE [DEBUG_FLAGS]
#   configure_normal    build/: the optimised g++ tree without sanitizers that run.sh and
#                       test.sh share (the same options, so neither rebuilds the other's
#                       objects) and that `cmake --install build` and cpack package
configure() {
  local dir=$1 type=$2 sanitize=$3 debug_flags=${4:-"-O1 -g1"}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKAVEX_SANITIZE="$sanitize" \
    -DKAVEX_BUILD_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="$debug_flags" >/dev/null
}
configure_normal() { configure build Release ""; }
