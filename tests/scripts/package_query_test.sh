#!/usr/bin/env bash
# scripts/prepare.sh's kernpix_install_packages against each answer that
# dpkg-query can give, from a stand-in dpkg-query on the PATH, with a
# stand-in apt-get that only records what it was asked: an installed package
# (held or not, its triggers pending while another package installs, of one
# architecture or two) is left alone, a missing or half-installed one is
# installed, and a dpkg-query that fails is shown and installs nothing.
#
#   tests/scripts/package_query_test.sh
set -euo pipefail
# shellcheck source=../scripts/prepare.sh
source "$(dirname "$0")/../../scripts/prepare.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
# dpkg-query prints $FAKE_ABBREV, writes $FAKE_ERROR to stderr and exits with
# $FAKE_STATUS.
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
[ -z "$FAKE_ERROR" ] || echo "$FAKE_ERROR" >&2
printf '%s' "$FAKE_ABBREV"
exit "$FAKE_STATUS"
EOF
cat >"$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$APT_LOG"
EOF
printf '#!/bin/sh\necho 0\n' >"$scratch/bin/id"
chmod +x "$scratch/bin/"*
export PATH="$scratch/bin:$PATH" APT_LOG="$scratch/apt.log"

failures=0
# What dpkg-query answers for man-db | its status | its error | the install's
# status | what apt-get is asked (empty: nothing)
cases="ii |0||0|
hi |0||0|
it |0||0|
iW |0||0|
ii ii |0||0|
iU |0||0|install -y -qq --no-install-recommends man-db
rc |0||0|install -y -qq --no-install-recommends man-db
|1|dpkg-query: no packages found matching man-db|0|install -y -qq --no-install-recommends man-db
|2|dpkg-query: error: cannot access the database|1|"
while IFS='|' read -r abbrev query_status error expected_status expected_install; do
    : >"$APT_LOG"
    status=0
    FAKE_ABBREV="$abbrev" FAKE_STATUS="$query_status" FAKE_ERROR="$error" \
        kernpix_install_packages man-db >"$scratch/out" 2>"$scratch/err" || status=$?
    install="$(grep -v '^update' "$APT_LOG" || true)"
    case_name="dpkg-query '$abbrev' status $query_status"
    if [ "$status" -ne "$expected_status" ] || [ "$install" != "$expected_install" ]; then
        echo "FAIL: $case_name: status $status (expected $expected_status), apt-get: ${install:-nothing}"
        cat "$scratch/out" "$scratch/err"
        failures=$((failures + 1))
    elif [ "$query_status" -ge 2 ] && ! grep -qF "$error" "$scratch/err"; then
        echo "FAIL: $case_name: dpkg-query's error was not shown: $(cat "$scratch/out" "$scratch/err")"
        failures=$((failures + 1))
    else
        echo "ok: $case_name: ${install:-nothing installed}"
    fi
done <<<"$cases"

[ "$failures" -eq 0 ] || { echo "$failures package-query check(s) failed"; exit 1; }
echo "kernpix_install_packages reads dpkg-query's answers right."
