#!/usr/bin/env bash
# kernpix-batch end to end, on a folder of mixed files: images with a blank,
# quotes and a leading dash in their names, two images of the same name in
# two folders, a file kernpix refuses, a PNG cut short (a library message
# before kernpix's line), a text file (no message at all) and a file that is
# not there:
#   tests/scripts/batch_command_test.sh <build folder> [--ssh]
# Checked: every result is OUTDIR/<name>.tif, byte for byte what kernpix makes
# of the file run by hand; the summary's exact text and the exit status, both
# through GNU parallel and through xargs (a PATH without parallel); nothing
# on standard error when it is not a terminal, and the progress bar when it
# is (a pty from `script`); the command-line errors (status 2, nothing run);
# a read-only output folder (refused up front, nothing run); SIGINT and
# SIGTERM while jobs run (on files whose kernpix never ends): the results
# already made stay, nothing else is in OUTDIR, no scratch folder is left and
# the status is the signal's.
# With --ssh (.ci/batch-recipes.sh), the same files through --sshlogin on two
# nodes that are one private sshd on the loopback address, and 200 small
# files there and here, whose times it reports (it asserts the results, not
# the speed).
# Each run has a PATH that holds nothing but the programs of Debian's
# essential packages, of the packages the documents name (parallel; ssh's
# client here, its server and kernpix on the nodes), and kernpix.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
with_ssh="${2:-}"
batch="$here/../../scripts/kernpix-batch"
kernpix="$build/kernpix"
generator="$build/tools/make_sample_image"
for tool in parallel script bwrap; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

scratch="$(mktemp -d)"
# shellcheck source=private_sshd.sh
source "$here/private_sshd.sh"
cleanup() {
    stop_private_sshd
    rm -rf "$scratch"
}
trap cleanup EXIT
# The scratch folders kernpix-batch makes, so that the test sees any it leaves.
export TMPDIR="$scratch/tmp"
mkdir "$TMPDIR"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# fresh_path NAME PACKAGE...: a fresh machine's PATH after installing
# PACKAGE..., in $scratch/path-NAME.
fresh_path() {
    local folder="$scratch/path-$1"
    shift
    "$here/fresh_machine_path.sh" "$folder" "$@" || exit 1
    printf '%s\n' "$folder"
}
xargs_path=$(fresh_path xargs)
parallel_path=$(fresh_path parallel parallel)
! [ -e "$xargs_path/parallel" ] || { echo "FAILED: parallel is on the PATH without it"; exit 1; }
# kernpix on both, as a program that blocks (for ever, as far as the test is
# concerned) on a file whose name holds "block", after writing its PID into
# $MARKS/<name>.
cat >"$scratch/kernpix" <<EOF
#!/bin/sh
case "\$1" in
    *block*) echo \$\$ >"\$MARKS/\${1##*/}"; exec sleep 600 ;;
esac
exec "$kernpix" "\$@"
EOF
chmod +x "$scratch/kernpix"
ln -s "$scratch/kernpix" "$xargs_path/kernpix"
ln -s "$scratch/kernpix" "$parallel_path/kernpix"
# parallel, marking that it was used.
real_parallel=$(readlink -f "$parallel_path/parallel")
rm "$parallel_path/parallel"
printf '#!/bin/sh\n: >"%s/parallel-used"\nexec "%s" "$@"\n' "$scratch" "$real_parallel" >"$parallel_path/parallel"
chmod +x "$parallel_path/parallel"
export MARKS="$scratch/marks"
mkdir "$MARKS"

# The files, given in this order from inside $images.
images="$scratch/images"
mkdir -p "$images/a" "$images/b"
good=("plain.png" "with blank.png" "it's \"quoted\".png" "-3.png" "a/x.png" "b/x.jpg")
good_names=("plain.tif" "with blank.tif" "it's \"quoted\".tif" "-3.tif" "x.tif" "x-2.tif")
depth=8
for file in "${good[@]}"; do
    "$generator" "$images/$file" "$depth" 23 17 >/dev/null
    depth=$((32 - depth))
done
printf 'P1\n2 2\n0 1 1 0\n' >"$images/broken one.png"
"$generator" "$scratch/whole.png" 24 40 30 >/dev/null
head -c $(($(stat -c %s "$scratch/whole.png") / 2)) "$scratch/whole.png" >"$images/damaged.png"
printf 'Filter the scans on Monday.\n' >"$images/notes.txt"
files=("${good[@]}" "broken one.png" "damaged.png" "notes.txt" "missing.png")
summary='6 of 10 files filtered; 4 failed:
broken one.png failed (status 1): Unsupported color mode.
damaged.png failed (status 1): File "damaged.png" not found.
notes.txt failed (status 1): (no message: kernpix could not identify it as an image)
missing.png failed (status 1): File "missing.png" not found.'
# The cut PNG's own message starts with a blank line and the library's frame.
damaged_said=$(cd "$scratch" && "$kernpix" "$images/damaged.png" 4 || true)
[[ "$damaged_said" == $'\n*** '*'File "'"$images/damaged.png"'" not found.' ]] ||
    { echo "FAILED: the cut PNG gave: $damaged_said"; exit 1; }

# What kernpix makes of each good file by hand.
expected="$scratch/expected"
mkdir "$expected"
for at in "${!good[@]}"; do
    (cd "$expected" && "$kernpix" "$images/${good[$at]}" 4 >/dev/null)
    mv "$expected/filtered.tif" "$expected/${good_names[$at]}"
done

# example_lines FILE PATTERN: the lines of FILE's fenced blocks that match
# the grep -E PATTERN, as the document shows them.
example_lines() {
    awk '/^[[:space:]]*```/ { inside = !inside; next } inside' "$1" | grep -E "$2" |
        sed 's/^[[:space:]]*//'
}

# doc_example LABEL PATH DOCUMENT PATTERN: runs the document's example
# lines that match PATTERN, from their own text, in a fresh folder holding
# photos/ (two PNG and a JPEG) with PATH; each photo must come out as
# edges/<name>.tif, as kernpix makes it by hand.
doc_example() {
    local label="$1" path="$2" document="$3" pattern="$4" folder lines name
    folder="$scratch/example-$label"
    mkdir -p "$folder/photos"
    "$generator" "$folder/photos/harbour.png" 24 40 30 >/dev/null
    "$generator" "$folder/photos/hills.png" 8 40 30 >/dev/null
    "$generator" "$folder/photos/street.jpg" 24 40 30 >/dev/null
    # Installed beside kernpix, as the documents assume.
    [ -e "$path/kernpix-batch" ] || ln -s "$batch" "$path/kernpix-batch"
    lines=$(example_lines "$document" "$pattern")
    [ -n "$lines" ] || { fail "$label: no example in $document"; return; }
    # A block that only filters runs where an earlier block made the folder.
    [[ "$lines" == *"mkdir edges"* ]] || mkdir "$folder/edges"
    status=0
    (cd "$folder" && PATH="$path" bash -euo pipefail -c "$lines" >"$folder.out" 2>&1 </dev/null) ||
        status=$?
    [ "$status" -eq 0 ] || fail "$label: status $status: $(cat "$folder.out")"
    for name in harbour hills street; do
        [ "$name" = street ] && [[ "$lines" != *'*.jpg'* ]] && continue
        local by_hand="$scratch/example-by-hand"
        rm -rf "$by_hand" && mkdir "$by_hand"
        (cd "$by_hand" && "$kernpix" "$folder/photos/$name".* 4 >/dev/null)
        cmp -s "$folder/edges/$name.tif" "$by_hand/filtered.tif" ||
            fail "$label: edges/$name.tif is not what kernpix makes of it"
    done
    echo "--- $label: ran $(wc -l <<<"$lines") line(s) of $(basename "$document")"
}

root="$here/../.."

# run LABEL PATH [COMMAND PREFIX...] -- ARGUMENT...: kernpix-batch ARGUMENT...
# from $images with PATH; its output in $out, its errors in $err, its status
# in $status.
run() {
    local label="$1" path="$2" prefix=()
    shift 2
    while [ "$1" != -- ]; do prefix+=("$1"); shift; done
    shift
    status=0
    out=$(cd "$images" && PATH="$path" "${prefix[@]}" "$batch" "$@" 2>"$scratch/err" </dev/null) || status=$?
    err=$(cat "$scratch/err")
    echo "--- $label: status $status"
}
# results LABEL OUTDIR NAME...: OUTDIR holds NAME... (and nothing else, hidden
# or not), each kernpix's result.
results() {
    local label="$1" outdir="$2" name
    shift 2
    local want=""
    [ $# -eq 0 ] || want=$(printf './%s\n' "$@" | LC_ALL=C sort)
    [ "$(cd "$outdir" && find . -mindepth 1 | LC_ALL=C sort)" = "$want" ] ||
        fail "$label: $outdir holds $(cd "$outdir" && find . -mindepth 1 | xargs -d '\n' echo), not $*"
    for name in "$@"; do
        cmp -s "$expected/$name" "$outdir/$name" || fail "$label: $name is not kernpix's result"
    done
}
# no_scratch LABEL: no scratch folder is left.
no_scratch() {
    [ -z "$(ls -A "$TMPDIR")" ] || fail "$1: left in TMPDIR: $(ls -A "$TMPDIR")"
}
# expect LABEL STATUS OUTPUT ERRORS: the run's status, output and errors.
expect() {
    [ "$status" -eq "$2" ] || fail "$1: status $status, expected $2"
    [ "$out" = "$3" ] || fail "$1: the output is
$out
expected
$3"
    [ "$err" = "$4" ] || fail "$1: standard error holds
$err
expected
$4"
}

# The mixed files, through parallel and through xargs.
for runner in parallel xargs; do
    path_var="${runner}_path"
    rm -rf "$scratch/out" "$scratch/parallel-used"
    mkdir "$scratch/out"
    run "$runner" "${!path_var}" -- -j 3 4 ../out "${files[@]}"
    expect "$runner" 1 "$summary" ""
    results "$runner" "$scratch/out" "${good_names[@]}"
    no_scratch "$runner"
    case "$runner" in
        parallel) [ -e "$scratch/parallel-used" ] || fail "parallel: parallel was not used" ;;
        xargs) [ ! -e "$scratch/parallel-used" ] || fail "xargs: parallel was used" ;;
    esac
done

# Every file filtered: status 0, one line; an existing result is replaced.
run all-good "$parallel_path" -- 4 ../out "${good[@]}"
expect all-good 0 "6 of 6 files filtered." ""
results all-good "$scratch/out" "${good_names[@]}"
rm -rf "$scratch/out"/*
run one-file "$xargs_path" -- 4 ../out plain.png
expect one-file 0 "1 of 1 file filtered." ""

# The progress bar, on a terminal only: `script` gives the run a pty (standard
# output and error both), and its output holds the finished bar.
rm -rf "$scratch/out"/*
command=$(printf '%q ' "$batch" -j 2 4 ../out "${files[@]}")
status=0
pty=$(cd "$images" && PATH="$parallel_path" SHELL=/bin/sh script -qec "$command" /dev/null </dev/null) || status=$?
[ "$status" -eq 1 ] || fail "on a terminal: status $status, expected 1"
bar="kernpix-batch: [$(printf '#%.0s' $(seq 30))] 10/10"
[[ "$pty" == *$'\r'"$bar"$'\r\n'"${summary//$'\n'/$'\r\n'}"* ]] ||
    fail "on a terminal: no finished progress bar before the summary: $(printf '%q' "$pty")"
results terminal "$scratch/out" "${good_names[@]}"

# The command line: status 2, a line on standard error, nothing run.
usage="Usage: kernpix-batch [-j N] [--sshlogin LOGINS [-N N]] FILTER OUTDIR FILE..."
rm -rf "$scratch/out"/*
while IFS='|' read -r label line arguments; do
    read -r -a words <<<"$arguments"
    run "$label" "$parallel_path" -- "${words[@]}"
    want="kernpix-batch: $line"$'\n'"$usage"
    [ -n "$line" ] || want="$usage"
    expect "$label" 2 "" "$want"
    results "$label" "$scratch/out"
    no_scratch "$label"
done <<'EOF'
no arguments|needs a filter number, an output folder and at least one file|
no files|needs a filter number, an output folder and at least one file|4 ../out
filter 7|the filter number must be one of 1 to 6, not "7"|7 ../out plain.png
filter 04|the filter number must be one of 1 to 6, not "04"|04 ../out plain.png
no jobs|-j takes a number of jobs (1 or more), not "0"|-j 0 4 ../out plain.png
batch size|-N takes a number of files (1 or more), not "x"|-N x 4 ../out plain.png
unknown option|unknown option -k|-k 4 ../out plain.png
EOF
run help "$parallel_path" -- --help
expect help 0 "$usage" ""
run no-folder "$parallel_path" -- 4 ../nowhere plain.png
expect no-folder 2 "" 'kernpix-batch: the output folder "../nowhere" is not a folder'
no_scratch no-folder
run ssh-without-parallel "$xargs_path" -- --sshlogin node1 4 ../out plain.png
expect ssh-without-parallel 2 "" \
    "kernpix-batch: --sshlogin needs GNU parallel (apt-get install --no-install-recommends parallel)"

# A read-only output folder (a read-only mount, which binds root too):
# refused before any kernpix runs.
rm -f "$MARKS"/*
run read-only "$parallel_path" "$(command -v bwrap)" --dev-bind / / --ro-bind "$scratch/out" "$scratch/out" \
    -- 4 ../out "${files[@]}" block-me.png
expect read-only 2 "" 'kernpix-batch: cannot write into the output folder "../out": Read-only file system'
results read-only "$scratch/out"
no_scratch read-only
[ -z "$(ls -A "$MARKS")" ] || fail "read-only: kernpix ran"

# Interrupted: two jobs at a time, the good files first, then two whose
# kernpix never ends. Once both of those run, every good file is done; the
# signal must leave those results, stop the two, and leave nothing else.
printf 'blocks\n' >"$images/block one.png"
printf 'blocks\n' >"$images/block two.png"
for signal in INT TERM; do
    for runner in parallel xargs; do
        label="$runner, SIG$signal"
        path_var="${runner}_path"
        rm -rf "$scratch/out"/* "$MARKS"/*
        # (A background job of a script starts with SIGINT ignored; the
        # user's Ctrl-C reaches a program whose SIGINT is not.)
        (cd "$images" && PATH="${!path_var}" exec env --default-signal=INT \
            "$batch" -j 2 4 ../out "${good[@]}" "block one.png" "block two.png" \
            >"$scratch/interrupted.out" 2>&1 </dev/null) &
        pid=$!
        for _ in $(seq 600); do
            [ -s "$MARKS/block one.png" ] && [ -s "$MARKS/block two.png" ] && break
            sleep 0.1
        done
        if ! [ -s "$MARKS/block one.png" ] || ! [ -s "$MARKS/block two.png" ]; then
            fail "$label: the blocking files never started"
            kill "$pid"
            wait "$pid" || true
            continue
        fi
        kill -s "$signal" "$pid"
        status=0
        wait "$pid" || status=$?
        want=130
        [ "$signal" = INT ] || want=143
        [ "$status" -eq "$want" ] || fail "$label: status $status, expected $want"
        [ ! -s "$scratch/interrupted.out" ] || fail "$label: printed $(cat "$scratch/interrupted.out")"
        results "$label" "$scratch/out" "${good_names[@]}"
        no_scratch "$label"
        for mark in "$MARKS"/*; do
            blocked=$(cat "$mark")
            state=$(awk '{ print $3 }' "/proc/$blocked/stat" 2>/dev/null || true)
            [ -z "$state" ] || [ "$state" = Z ] || fail "$label: the kernpix of $(basename "$mark") still runs"
        done
    done
done
rm "$images/block one.png" "$images/block two.png"

# The documents' own examples, from their text: the README's and
# docs/batch.md's one command for a folder.
for document in README.md docs/batch.md; do
    for path_var in parallel_path xargs_path; do
        doc_example "$(basename "$document" .md)-${path_var%_path}" "${!path_var}" \
            "$root/$document" '^(mkdir edges|kernpix-batch [0-9])'
    done
done

if [ "$with_ssh" = --ssh ]; then
    # The nodes: OpenSSH's server and kernpix; this side: parallel and ssh's
    # client (no kernpix), with an `ssh` that reads the test's configuration.
    node_path=$(fresh_path node openssh-server)
    # The nodes' kernpix blocks on a file that holds "blocks" (a node sees
    # the files under names of its own), after writing its PID into
    # $scratch/node-blocked.
    cat >"$scratch/node-kernpix" <<EOF
#!/bin/sh
if [ "\$(head -c 7 "\$1" 2>/dev/null)" = blocks ]; then
    echo \$\$ >"$scratch/node-blocked"
    exec sleep 600
fi
exec "$kernpix" "\$@"
EOF
    chmod +x "$scratch/node-kernpix"
    ln -s "$scratch/node-kernpix" "$node_path/kernpix"
    ssh_path=$(fresh_path ssh parallel openssh-client)
    start_private_sshd "$scratch/sshd" "$node_path" "$scratch/node-home" || exit 1
    echo "private sshd on 127.0.0.1:$ssh_port, pid $sshd_pid"
    real_ssh=$(readlink -f "$ssh_path/ssh")
    rm "$ssh_path/ssh"
    printf '#!/bin/sh\nexec "%s" -F "%s" "$@"\n' "$real_ssh" "$ssh_config" >"$ssh_path/ssh"
    chmod +x "$ssh_path/ssh"

    rm -rf "$scratch/out"/*
    before=$(private_sshd_connections)
    run ssh "$ssh_path" -- --sshlogin node1,node2 -N 3 4 ../out "${files[@]}"
    connections=$(($(private_sshd_connections) - before))
    expect ssh 1 "$summary" ""
    results ssh "$scratch/out" "${good_names[@]}"
    no_scratch ssh
    # Ten files in batches of three: four batches, one connection each.
    echo "ssh: $connections connections for 4 batches"
    [ "$connections" -le 4 ] || fail "ssh: $connections connections for 4 batches"
    [ -z "$(ls -A "$scratch/node-home/tmp")" ] || fail "ssh: left on the nodes: $(ls -A "$scratch/node-home/tmp")"

    # A node that cannot be reached (nothing listens on port 1): each file
    # of its batches is named with it and ssh's status.
    printf 'Host deadnode\n    HostName 127.0.0.1\n    Port 1\n' >>"$ssh_config"
    run unreachable "$ssh_path" -- --sshlogin deadnode -N 5 4 ../out "${files[@]}"
    expect unreachable 1 "0 of 10 files filtered; 10 failed:
$(printf '%s failed (status none): (no result came back from deadnode: its batch ended with status 255)\n' "${files[@]}")" ""
    no_scratch unreachable

    # Stopped while a node runs a batch: the results that came back stay, and
    # the node's kernpix and folder go with the connection.
    printf 'blocks\n' >"$images/block one.png"
    rm -rf "$scratch/out"/*
    (cd "$images" && PATH="$ssh_path" exec "$batch" --sshlogin node1 -N 1 4 ../out plain.png "block one.png" \
        >"$scratch/interrupted.out" 2>&1 </dev/null) &
    pid=$!
    for _ in $(seq 600); do
        [ -s "$scratch/node-blocked" ] && [ -e "$scratch/out/plain.tif" ] && break
        sleep 0.1
    done
    [ -s "$scratch/node-blocked" ] || fail "ssh, SIGTERM: the blocking file never started"
    kill -s TERM "$pid" || true
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 143 ] || fail "ssh, SIGTERM: status $status, expected 143"
    [ ! -s "$scratch/interrupted.out" ] || fail "ssh, SIGTERM: printed $(cat "$scratch/interrupted.out")"
    results "ssh, SIGTERM" "$scratch/out" plain.tif
    no_scratch "ssh, SIGTERM"
    # (The node notices the closed connection on its own: within 10 s.)
    blocked=$(cat "$scratch/node-blocked" 2>/dev/null || echo none)
    for _ in $(seq 100); do
        state=$(awk '{ print $3 }' "/proc/$blocked/stat" 2>/dev/null || true)
        { [ -z "$state" ] || [ "$state" = Z ]; } && [ -z "$(ls -A "$scratch/node-home/tmp")" ] && break
        sleep 0.1
    done
    [ -z "$state" ] || [ "$state" = Z ] || fail "ssh, SIGTERM: the node's kernpix still runs"
    [ -z "$(ls -A "$scratch/node-home/tmp")" ] ||
        fail "ssh, SIGTERM: left on the node: $(ls -A "$scratch/node-home/tmp")"
    rm "$images/block one.png"

    # docs/batch.md's command for two nodes, from its text.
    doc_example batch-ssh "$ssh_path" "$root/docs/batch.md" '^kernpix-batch --sshlogin node1,node2'
    # 200 small files, here and on the two nodes, with the default batches.
    many="$scratch/many"
    mkdir -p "$many/files" "$many/here" "$many/nodes"
    for i in $(seq 200); do
        "$generator" "$many/files/picture $i.png" $((i % 2 ? 24 : 8)) 64 48 >/dev/null
    done
    started=$(date +%s.%N)
    (cd "$many/files" && PATH="$parallel_path" "$batch" 4 ../here ./*.png) >"$many/here.out"
    middle=$(date +%s.%N)
    (cd "$many/files" && PATH="$ssh_path" "$batch" --sshlogin node1,node2 4 ../nodes ./*.png) >"$many/nodes.out"
    ended=$(date +%s.%N)
    [ "$(cat "$many/here.out")" = "200 of 200 files filtered." ] || fail "200 files here: $(cat "$many/here.out")"
    [ "$(cat "$many/nodes.out")" = "200 of 200 files filtered." ] || fail "200 files on the nodes: $(cat "$many/nodes.out")"
    [ "$(find "$many/nodes" -name '*.tif' | wc -l)" -eq 200 ] || fail "200 files on the nodes: not 200 results"
    diff -r "$many/here" "$many/nodes" >/dev/null || fail "200 files: the nodes' results differ from these"
    awk -v a="$started" -v b="$middle" -v c="$ended" 'BEGIN {
        printf "200 files: %.2f s here, %.2f s on two loopback nodes (%.1fx)\n", b - a, c - b, (c - b) / (b - a) }'
    stop_private_sshd
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "kernpix-batch works."
