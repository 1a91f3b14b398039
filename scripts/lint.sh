#!/usr/bin/env bash
# Static analysis of the project's own code with cppcheck. The suppressions
# are few and each has its reason:
#  - missingIncludeSystem: cppcheck is not given the system headers; it
#    analyses our code, not libc's.
#  - unusedFunction in the first run: the client library's and the agent's
#    functions are used by programs and tests that run does not see. The
#    second run looks at the monitor's src/ as a whole, where every function
#    must have a caller; the few kept without one say why where they are
#    defined (an inline suppression).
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
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
    --enable=unusedFunction --inline-suppr \
    --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
    -I src -I src/unix -D__linux__ -DRUNWARDEN_STD_BUFFER_SIZE=8192 \
    src
echo "lint: cppcheck found nothing"
