#!/usr/bin/env bash
# Runs the README's recipes for many files ("Many files and many machines"),
# taken from the README itself, on a folder of awkwardly named images (a
# blank, quotes, non-ASCII letters, a leading dash, a symbolic link into
# another folder) and one file kernpix refuses:
#   tests/batch_recipes_test.sh <build folder> [README]
# Every valid image must come back as out/<name>/filtered.tif, byte for byte
# what kernpix makes of it run by hand; the refused one must be named in the
# output, count in the exit status (and in parallel's joblog) and leave no
# folder. The several-machines recipe runs against a private sshd on a free
# loopback port, reached as node1 and node2 through PARALLEL_SSH; the job
# array runs under a stand-in for sbatch that sets each task's variables.
# Needs parallel, rsync, ssh and sshd (.ci/batch-recipes.sh installs them).
set -euo pipefail
build="$(cd "$1" && pwd)"
readme="${2:-$(cd "$(dirname "$0")/.." && pwd)/README.md}"
for tool in parallel rsync ssh ssh-keygen /usr/sbin/sshd; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    echo "sshd run as root needs /run/sshd: mkdir -p /run/sshd"
    exit 1
fi

scratch="$(mktemp -d)"
sshd_pid=""
stop() {
    if [ -n "$sshd_pid" ]; then
        kill "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap stop EXIT

# kernpix on the PATH of the recipes, here and through ssh; parallel keeps
# its files under $HOME, so that is private too.
mkdir "$scratch/bin" "$scratch/home"
ln -s "$build/kernpix" "$scratch/bin/kernpix"
export PATH="$scratch/bin:$PATH" HOME="$scratch/home"

# The README's code blocks of that section, one file each.
mkdir "$scratch/blocks"
awk -v dir="$scratch/blocks" '
    /^## / { inside = ($0 == "## Many files and many machines") }
    inside && /^```/ { fenced = !fenced; if (fenced) file = sprintf("%s/%d", dir, ++n); next }
    inside && fenced { print > file }
' "$readme"
# block PATTERN [EXCLUDED]: the one block that holds the grep -E PATTERN (and
# not EXCLUDED).
block() {
    local file found=()
    for file in "$scratch"/blocks/*; do
        grep -qE -- "$1" "$file" || continue
        [ -n "${2:-}" ] && grep -qE -- "$2" "$file" && continue
        found+=("$file")
    done
    [ "${#found[@]}" -eq 1 ] || { echo "FAILED: not one README block matches $1" >&2; exit 1; }
    printf '%s\n' "${found[0]}"
}
xargs_recipe=$(block 'xargs -0')
parallel_recipe=$(block '^ *parallel ' '--sshlogin')
ssh_recipe=$(block '--sshlogin')
missing_check=$(block 'no result')
array_submit=$(block 'sbatch --array')
array_task=$(block 'SLURM_ARRAY_TASK_ID')

# The images, and what kernpix makes of each when run by hand.
images="$scratch/images"
mkdir -p "$images/elsewhere" "$images/here" "$scratch/expected"
sample_generator="$build/tools/make_sample_image"
valid=("plain.png" "with blank.png" "it's \"quoted\".png" "café Grüße.png" "-3.png" "link.png")
broken="broken one.png"
depth=8
for name in "${valid[@]}"; do
    [ "$name" = link.png ] && continue
    "$sample_generator" "$images/here/$name" "$depth" 23 17 >/dev/null
    depth=$((32 - depth))
done
"$sample_generator" "$images/elsewhere/target.png" 24 19 13 >/dev/null
ln -s ../elsewhere/target.png "$images/here/link.png"
# A one-bit bitmap under a PNG name: "Unsupported color mode.", which does not
# name the file itself.
printf 'P1\n2 2\n0 1 1 0\n' >"$images/here/$broken"
for name in "${valid[@]}"; do
    mkdir "$scratch/expected/$name"
    (cd "$scratch/expected/$name" && kernpix "$images/here/$name" 4)
done

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# run LABEL SCRIPT [NAME FILE]: runs the recipe SCRIPT with bash in a fresh
# copy of the images (with FILE beside them as NAME); its output is in
# $work.log, its status in $status.
run() {
    work="$scratch/run-$1"
    mkdir "$work"
    cp -a "$images/." "$work/"
    work="$work/here"
    [ $# -lt 4 ] || cp "$4" "$work/$3"
    status=0
    (cd "$work" && bash "$2") >"$work.log" 2>&1 </dev/null || status=$?
    echo "--- $1: status $status"
    cat "$work.log"
}

# check LABEL: every valid image came back exactly, the broken one is named
# in the output and left nothing in out/, the run failed.
check() {
    local name
    for name in "${valid[@]}"; do
        cmp -s "$scratch/expected/$name/filtered.tif" "$work/out/$name/filtered.tif" ||
            fail "$1: out/$name/filtered.tif is not kernpix's result"
    done
    [ ! -e "$work/out/$broken" ] || fail "$1: a folder was left for the broken image"
    [ "$(find "$work/out" -mindepth 1 -maxdepth 1 | wc -l)" -eq "${#valid[@]}" ] ||
        fail "$1: out/ holds more than the results"
    grep -qF "$broken" "$work.log" || fail "$1: the broken image is not named"
    [ "$status" -ne 0 ] || fail "$1: the run reported success"
}

# check_joblog LABEL: jobs.txt has one line per image, the broken one's with
# exit value 1 and every other one's with 0.
check_joblog() {
    [ "$(tail -n +2 "$work/jobs.txt" | wc -l)" -eq $((${#valid[@]} + 1)) ] ||
        fail "$1: jobs.txt does not list every image"
    awk -F '\t' -v broken="$broken" 'NR > 1 && (index($9, broken) > 0) != ($7 == 1) { bad = 1 }
        END { exit bad }' "$work/jobs.txt" || fail "$1: jobs.txt has the wrong exit values"
}

run xargs "$xargs_recipe"
check xargs
[ "$status" -eq 123 ] || fail "xargs: status $status, expected 123"

run parallel "$parallel_recipe"
check parallel
[ "$status" -eq 1 ] || fail "parallel: status $status, expected 1 (one image failed)"
check_joblog parallel

# The private sshd: host and client keys made here, a free port in 2290-2299,
# the recipes' PATH, and a login folder of its own instead of $HOME.
ssh_dir="$scratch/ssh"
mkdir -p "$ssh_dir" "$scratch/remote"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key"
for port in $(seq 2290 2299); do
    [ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ] || continue
    cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $ssh_dir/host_key
PidFile none
AuthorizedKeysFile $ssh_dir/client_key.pub
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv PATH=$scratch/bin:/usr/local/bin:/usr/bin:/bin
ForceCommand cd $scratch/remote && eval "\$SSH_ORIGINAL_COMMAND"
LogLevel ERROR
EOF
    cat >"$ssh_dir/config" <<EOF
Host node1 node2
    HostName 127.0.0.1
    Port $port
    User $(id -un)
    IdentityFile $ssh_dir/client_key
    IdentitiesOnly yes
    HostKeyAlias kernpix-test-sshd
    UserKnownHostsFile $ssh_dir/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
    LogLevel ERROR
EOF
    echo "kernpix-test-sshd $(cut -d ' ' -f 1,2 "$ssh_dir/host_key.pub")" >"$ssh_dir/known_hosts"
    /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 50); do
        ssh -F "$ssh_dir/config" node1 true 2>/dev/null && break 2
        kill -0 "$sshd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
done
if [ -z "$sshd_pid" ]; then
    echo "FAILED: no private sshd could be started"
    cat "$ssh_dir/sshd.log"
    exit 1
fi
echo "private sshd on 127.0.0.1:$port, pid $sshd_pid"
export PARALLEL_SSH="ssh -F $ssh_dir/config"

run several-machines "$ssh_recipe"
check several-machines
[ "$status" -eq 1 ] || fail "several machines: status $status, expected 1 (one image failed)"
check_joblog several-machines
leftovers=$(find "$scratch/remote" -mindepth 1 -path '*/.parallel/tmp/*' | head -n 3)
[ -z "$leftovers" ] || fail "several machines: left on the remote side: $leftovers"
(cd "$work" && bash "$missing_check") >"$work.check" 2>&1 && fail "the check of results passed"
[ "$(cat "$work.check")" = "no result: $broken" ] || fail "the check of results said: $(cat "$work.check")"

# The job array, under a stand-in for sbatch that runs each task in turn with
# Slurm's variables and output file, and records the tasks' statuses.
cat >"$scratch/bin/sbatch" <<'EOF'
#!/bin/bash
range="${1#--array=}"
for ((task = ${range%-*}; task <= ${range#*-}; task++)); do
    status=0
    SLURM_ARRAY_JOB_ID=7 SLURM_ARRAY_TASK_ID=$task SLURM_SUBMIT_DIR="$PWD" \
        bash "$2" >"slurm-7_$task.out" 2>&1 </dev/null || status=$?
    echo "$task $status" >>"$SBATCH_STATUSES"
done
echo "Submitted batch job 7"
EOF
chmod +x "$scratch/bin/sbatch"
export SBATCH_STATUSES="$scratch/array-statuses"
run array "$array_submit" filter-one.sh "$array_task"
cat "$work"/slurm-7_*.out | tee -a "$work.log"
status=$(awk '$2 != 0 { n++ } END { print n + 0 }' "$SBATCH_STATUSES")
check array
[ "$status" -eq 1 ] || fail "array: $status tasks failed, expected 1"
broken_task=$(grep -nxF -- "$broken" "$work/list.txt" | cut -d: -f1)
grep -qx "$broken_task 1" "$SBATCH_STATUSES" || fail "array: the broken image's task did not fail"
grep -qF "$broken" "$work/slurm-7_$broken_task.out" || fail "array: the task's output does not name it"

kill "$sshd_pid"
wait "$sshd_pid" 2>/dev/null || true
sshd_pid=""
[ "$failures" -eq 0 ] || { echo "$failures recipe check(s) failed"; exit 1; }
echo "The README's batch recipes work."
