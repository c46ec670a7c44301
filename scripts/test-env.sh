# The sanitizers' options every test run uses; sourced by test.sh and stress-tests.sh.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1}

# ThreadSanitizer cannot map its shadow memory with the large address-space randomisation of
# newer kernels; run it without randomisation where setarch allows that.
tsan_wrap=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_wrap=(setarch "$(uname -m)" -R)
fi

# The ctest arguments of one kind of build: the ThreadSanitizer build runs only the thread tests.
ctest_filter() {
  if [ "$1" = tsan ]; then echo "-L threads"; fi
}
