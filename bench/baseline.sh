#!/bin/sh
# Shared by the benchmark scripts' baseline mode: builds one target of a git
# revision (Release, the same compiler and options) in a temporary worktree
# and prints the path of the built program. The worktree is removed by
# `baseline_cleanup`; ccache makes a second build of the same revision cheap.
# Source it, then: rev=$(baseline_arg "$@"); baseline_build REV TARGET  (sets baseline_program)
# or, for the scenarios that start `serve()` itself: baseline_module REV  (sets
# baseline_python, an interpreter whose `_morva_sdk` is REV's).
baseline_tree=""

# The revision a script was given: its first argument unless that is missing
# or a number (the seconds). The caller shifts it off when there is one.
baseline_arg() {
  case "${1:-}" in
    "" | *[!0-9]*) printf '%s' "${1:-}" ;;
  esac
}

baseline_build() {
  rev=$1
  target=$2
  commit=$(git -C "$root" rev-parse --verify "$rev^{commit}") || {
    echo "not a revision: $rev" >&2
    exit 1
  }
  baseline_tree=$(mktemp -d)/tree
  git -C "$root" worktree add --detach "$baseline_tree" "$commit" >/dev/null 2>&1
  # The same benchmark programs over both revisions' packages: what is
  # measured is the code under bench/'s programs, not the programs.
  rm -rf "$baseline_tree/bench"
  cp -R "$root/bench" "$baseline_tree/bench"
  # Object files cached for the worktree's own paths hit for any other path.
  CCACHE_BASEDIR="$baseline_tree" CCACHE_NOHASHDIR=true \
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime \
    cmake -S "$baseline_tree" -B "$baseline_tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMORVA_BUILD_BENCH=ON -Wno-unused-cli >/dev/null
  CCACHE_BASEDIR="$baseline_tree" CCACHE_NOHASHDIR=true \
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime \
    cmake --build "$baseline_tree/build" --target "$target" -j"${BENCH_JOBS:-4}" >/dev/null
  baseline_program="$baseline_tree/build/bench/$target"
  echo "baseline $rev ($(git -C "$root" rev-parse --short "$commit")) built" >&2
}

# The module of REV, installed with `pip install` (build isolation fetches
# scikit-build-core as `make wheel` does) into a virtual environment kept
# under build/baseline/REV's commit: a second run of the same revision costs
# nothing. The worktree is only needed while it builds.
baseline_module() {
  commit=$(git -C "$root" rev-parse --verify "$1^{commit}") || {
    echo "not a revision: $1" >&2
    exit 1
  }
  venv="$root/build/baseline/$commit"
  baseline_python="$venv/bin/python"
  if [ -f "$venv/.module-installed" ]; then
    echo "baseline $1 ($(git -C "$root" rev-parse --short "$commit")): module already built" >&2
    return 0
  fi
  baseline_tree=$(mktemp -d)/tree
  git -C "$root" worktree add --detach "$baseline_tree" "$commit" >/dev/null 2>&1
  python3 -m venv "$venv"
  echo "baseline $1: building its module (several minutes the first time)" >&2
  CCACHE_BASEDIR="$baseline_tree" CCACHE_NOHASHDIR=true \
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime \
    CMAKE_BUILD_PARALLEL_LEVEL="${BENCH_JOBS:-4}" \
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps "$baseline_tree" >&2
  touch "$venv/.module-installed"
  baseline_cleanup
}

baseline_cleanup() {
  if [ -n "$baseline_tree" ]; then
    git -C "$root" worktree remove --force "$baseline_tree" >/dev/null 2>&1 || true
    rm -rf "$(dirname "$baseline_tree")"
    baseline_tree=""
  fi
}

# The modules a side-by-side run of clients through `serve()` measures: this
# tree's (MORVA_PYTHON, unless set: the test environment's module, built when
# a source changed) and REV's when given (MORVA_BASELINE_PYTHON, empty
# without one); and the descriptors their hundreds of held connections need,
# on both sides of the loopback.
served_modules() {
  if [ -z "${MORVA_PYTHON:-}" ]; then
    make --no-print-directory -C "$root" wheel JOBS="${BENCH_JOBS:-4}" >/dev/null
    MORVA_PYTHON="$root/build/venv/bin/python"
  fi
  if [ -n "$1" ]; then
    trap baseline_cleanup EXIT INT TERM
    baseline_module "$1"
    MORVA_BASELINE_PYTHON=$baseline_python
  fi
  ulimit -n "$(ulimit -Hn)"
}
