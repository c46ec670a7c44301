#!/usr/bin/env bash
# The crash reporter's library (the part that runs inside a crashed process, and the parsers its
# fuzz targets drive) compiles with clang as well as with GCC: clang's sanitizers and libFuzzer
# need it. A syntax-only pass over every unit, with the warnings as errors.
#   clang_syntax.sh <source dir>
set -euo pipefail
src=$1
clang=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$clang" ] || { echo "clang++ is missing: run scripts/install-deps.sh (package clang)" >&2; exit 1; }
cd "$src"
find crashreport -name '*.cpp' -not -path 'crashreport/qt/*' -not -path 'crashreport/tools/*' |
  xargs -P "$(nproc)" -I{} "$clang" -std=c++20 -fsyntax-only -I. -Wall -Wextra -Werror {}
echo "every unit compiles with $clang"
