# Sourced by the CI steps that count their checks. Set CHECKS_NAME first;
# `pass` prints one line (with the seconds since the step began when
# CHECKS_TIMED is set), `fail` prints its line and the count so far and ends
# the step.
checks=0
pass() {
    checks=$((checks + 1))
    echo "ok: $*${CHECKS_TIMED:+ ($SECONDS s)}"
}
fail() {
    echo "FAIL: $*"
    echo "$CHECKS_NAME: $checks passed, 1 failed"
    exit 1
}

# installing_block PATTERN prints the first fenced block of README.md's
# "Installing" section (its subsections included), or else of
# docs/building.md, whose text matches the awk regular expression PATTERN,
# or nothing.
installing_block() {
    awk -v pattern="$1" '
        /^## / { section = $0 }
        (section == "## Installing" || FILENAME == "docs/building.md") && /^```/ {
            if (!in_block) { in_block = 1; block = ""; next }
            in_block = 0
            if (block ~ pattern) { printf "%s", block; exit }
            next
        }
        in_block { block = block $0 "\n" }' README.md docs/building.md
}
