#!/usr/bin/env bash
# Static analysis of the project's own code with cppcheck. The suppressions
# are few and each has its reason:
#  - missingIncludeSystem: cppcheck is not given the system headers; it
#    analyses our code, not libc's.
#  - unusedFunction: the monitor's interface functions are used across
#    modules and by tests that cppcheck does not see together.
#  - unmatchedSuppression: keeps inline suppressions valid when a finding
#    disappears.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=(src launcher client agent bench examples)
[ -d folderlist ] && dirs+=(folderlist)
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
    --enable=warning,performance,portability \
    --inline-suppr --library=googletest \
    --suppress=missingIncludeSystem --suppress=unusedFunction --suppress=unmatchedSuppression \
    -I src -I src/unix -I client -I client/runwarden -I agent \
    -D__linux__ -DRUNWARDEN_STD_BUFFER_SIZE=8192 \
    "${dirs[@]}"
echo "lint: cppcheck found nothing"
