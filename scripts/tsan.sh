#!/usr/bin/env bash
# Builds the index core, its C++ tests and the extension module with
# ThreadSanitizer in build/tsan and runs the concurrency tests: the C++ ones
# (searches from several threads, the worker pool of the batch calls, the batched
# insertion's plans) and the Python ones (threads sharing one index, batch
# searches and batched insertions beside other calls, saves beside writers and
# searches, Ctrl-C) with the runtime preloaded into the interpreter. Every report fails
# the run.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$ROOT/scripts/sanitizers.sh"
cd "$ROOT"

BUILD="$ROOT/build/tsan"
need_packages libgtest-dev libtsan2
make_venv "$BASE_VENV" "$BASE_PY" "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"

log "ThreadSanitizer build in build/tsan"
start=$SECONDS
sanitizer_build "$BUILD" thread
log "built in $((SECONDS - start)) s"

# halt_on_error: the first race ends the run with a failure, not a log line.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
log "C++ concurrency tests under ThreadSanitizer"
ctest --test-dir "$BUILD" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL" -R '^(Batch|Concurrent|Metrics/Batch|WorkerPool)'

# The interpreter is not instrumented; its locks are pthread calls, which the
# runtime sees, so the interpreter lock orders what it should.
sanitized_python "$BUILD" libtsan.so
log "Python concurrency tests under ThreadSanitizer ($SAN_MODULE)"
"${SAN_PY[@]}" -m pytest -q -p no:cacheprovider \
    tests/python/test_threads.py tests/python/test_batch.py tests/python/test_interrupt.py \
    tests/python/test_persist.py::test_saves_beside_writers_see_whole_states \
    tests/python/test_batched_insertion.py::test_other_threads_see_the_index_before_or_after_a_batched_call

log "ThreadSanitizer stage passed in $((SECONDS - start)) s"
