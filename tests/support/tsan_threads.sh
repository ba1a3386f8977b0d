#!/bin/bash
# Builds the tests of threads, message loops, timers, the power-event
# listener, the random layer, the file wiper and the delayed access-file
# loader with ThreadSanitizer in a folder of their own and runs them, on all
# cores and then on two.
#   tests/support/tsan_threads.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/t13-tsan}
tests=(foundation_thread_test foundation_messages_test foundation_messages_bridge_test
       foundation_power_listener_test foundation_json_item_test cryptocore_rng_layer_test
       cryptoaccess_object_test cryptoaccess_provider_test cryptoaccess_power_test container_wipe_test
       access_delayed_loader_test)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVYR_SANITIZE=OFF -DVYR_FUZZ=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
ninja -C "$build" "${tests[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/support/tsan_threads.supp ${TSAN_OPTIONS:-}"
regex=$(IFS='|'; echo "^(${tests[*]})\$")
ctest --test-dir "$build" -R "$regex" --output-on-failure
# Again on two cores, the schedule of a small CI machine.
taskset -c 0,1 ctest --test-dir "$build" -R "$regex" --output-on-failure
