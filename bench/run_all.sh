#!/usr/bin/env bash
# Runs every bench program and script of the repository and prints their
# figures: the *_perftest programs (built from *_perftest.cc into
# <build>/bench/) and the scripts bench/*.py and bench/*.sh. Nothing is
# built here; build first (a RelWithDebInfo build gives the figures worth
# quoting):
#
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build
#   bench/run_all.sh [--quick] [build-dir]      (default build-dir: build)
#
# --quick runs each known bench briefly (a smoke run, a few minutes in all);
# without it each runs with its own defaults, which include two idle-CPU
# measurements of three minutes each. Exits 1 when any bench failed.
set -uo pipefail
cd "$(dirname "$0")/.."

usage="usage: bench/run_all.sh [--quick] [build-dir]"
quick=0
build=build
given=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) echo "$usage"; sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "run_all.sh: unknown option '$arg'" >&2; echo "$usage" >&2; exit 2 ;;
    *)
      if [ "$given" = 1 ]; then
        echo "run_all.sh: more than one build directory: '$build' and '$arg'" >&2
        echo "$usage" >&2
        exit 2
      fi
      build=$arg
      given=1
      ;;
  esac
done
# The name as typed, for the message: after the cd it would be gone.
typed=$build
build=$(cd -- "$typed" 2>/dev/null && pwd) || {
  echo "run_all.sh: no build directory '$typed'" >&2
  echo "$usage" >&2
  exit 2
}
export VT_BINARY_DIR=$build

# Arguments for a bench, by name: the brief ones with --quick.
args_for() {
  local name=$1
  if [ "$quick" = 1 ]; then
    case "$name" in
      agent_load_perftest) echo "--requests 1000 --hostile-requests 1000" ;;
      ipc_roundtrip_perftest) echo "100" ;;
      watcher_perftest) echo "20" ;;
      agent_idle_cpu.py) echo "20" ;;
      agent_startup.py) echo "--runs 5" ;;
      cli_status.py) echo "$build 50" ;;
      control_figures_perftest) echo "--rounds 1 --requests 300 --runs 10" ;;
    esac
  else
    case "$name" in
      cli_status.py) echo "$build" ;;
    esac
  fi
}

failed=()
missing=()
run() {
  local name=$1; shift
  echo
  echo "=== $name $*"
  local t0=$SECONDS
  if "$@"; then
    echo "--- $name: done in $((SECONDS - t0)) s"
  else
    echo "--- $name: FAILED (status $?)"
    failed+=("$name")
  fi
}

echo "bench run: $(nproc) cores, build $build, $(date -u '+%Y-%m-%d %H:%M UTC')"

# Programs: one per *_perftest.cc anywhere in the sources.
while IFS= read -r src; do
  name=$(basename "$src" .cc)
  prog=$build/bench/$name
  if [ -x "$prog" ]; then
    # shellcheck disable=SC2046
    run "$name" "$prog" $(args_for "$name")
  else
    missing+=("$name")
  fi
done < <(find . -name '*_perftest.cc' -not -path './build*' -not -path './.git/*' | sort)

# Scripts.
for script in bench/*.py bench/*.sh; do
  [ -f "$script" ] || continue
  name=$(basename "$script")
  [ "$name" = run_all.sh ] && continue
  case "$script" in
    *.py) interp=/usr/bin/python3 ;;
    *) interp=bash ;;
  esac
  # shellcheck disable=SC2046
  run "$name" "$interp" "$script" $(args_for "$name")
done

echo
[ ${#missing[@]} -eq 0 ] || echo "not built (skipped): ${missing[*]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all benches ran"
