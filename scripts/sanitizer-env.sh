# shellcheck shell=bash
# The sanitizers' run-time options for the suite, sourced by ./test and
# scripts/flake-hunt: a hunt must run the tests exactly as ./test does, or a
# flake it finds (or misses) is another suite's.
#
#   vizor_asan_env  for a build with -DVIZOR_SANITIZE=ON (ASan and UBSan)
#   vizor_tsan_env  for a build with -DVIZOR_SANITIZE_THREADS=ON
#
# Each is an array of NAME=value words for env(1).
vizor_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vizor_asan_env=(
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  "LSAN_OPTIONS=suppressions=$vizor_root/tests/lsan.supp"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
)
vizor_tsan_env=(
  "TSAN_OPTIONS=halt_on_error=1 abort_on_error=1 suppressions=$vizor_root/tests/tsan.supp"
)
