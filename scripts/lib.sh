# Shared helpers for the scripts in this directory. Source it; do not run it.
# shellcheck shell=bash

# Absolute path of the repository (the parent of this directory).
TARN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Progress and errors go to stderr so that stdout stays usable for data
# (scripts/stores prints eval-able export lines there).
log() { printf '[%s] %s\n' "${TARN_LOG_TAG:-tarn}" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Runs "$@" as root: directly when we are root, through sudo otherwise.
as_root() {
  if [[ $EUID -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "need root (or sudo) to run: $*"
  fi
}

# The Debian python3 carries python3-pytest and python3-requests. A python3
# earlier on PATH (pyenv, a virtualenv) may lack them; put /usr/bin first then,
# so that ctest's "python3 -m pytest" finds the packages scripts/deps installed.
prefer_system_python() {
  if ! python3 -c 'import pytest, requests' >/dev/null 2>&1 &&
    /usr/bin/python3 -c 'import pytest, requests' >/dev/null 2>&1; then
    log "python3 on PATH lacks pytest/requests; using /usr/bin/python3"
    export PATH="/usr/bin:$PATH"
  fi
}

# Configures (once) and builds a Ninja build directory.
#   cmake_build DIR [extra cmake -D options...]
cmake_build() {
  local dir=$1
  shift
  log "configuring $dir ($*)"
  cmake -S "$TARN_ROOT" -B "$dir" -G Ninja "$@" >&2
  log "building $dir"
  cmake --build "$dir" >&2
}

# Configures (once) and builds the fuzz build: clang 19, every object instrumented for
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
#   fuzz_build DIR
fuzz_build() {
  cmake_build "$1" -DCMAKE_CXX_COMPILER=clang++-19 -DTARN_FUZZ=ON -DBUILD_TESTING=OFF
}

# Prints the names of the fuzz targets (tests/fuzz/<name>_fuzz.cpp), one a line.
fuzz_targets() {
  local f
  for f in "$TARN_ROOT"/tests/fuzz/*_fuzz.cpp; do
    f="${f##*/}"
    printf '%s\n' "${f%_fuzz.cpp}"
  done
}
