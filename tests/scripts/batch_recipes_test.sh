#!/usr/bin/env bash
# Runs the Slurm job array of docs/batch.md ("A Slurm job array"), taken from
# the document itself, on a folder of mixed files: awkwardly named images (a
# blank, quotes, a backslash, `$` and backticks, non-ASCII letters, a leading
# dash, a symbolic link into another folder), one file kernpix refuses, a PNG
# cut short that fails with the library's message, a text file for which
# kernpix prints nothing, and a JPEG cut short, which kernpix filters with
# the library's warning:
#   tests/scripts/batch_recipes_test.sh <build folder> [docs/batch.md]
# The text file is taken in as the document says other files are: the list's
# `*.png` pattern widened to take `notes.txt` too.
# Every image kernpix filters must come back as out/<name>/filtered.tif, byte
# for byte what kernpix makes of it run by hand; each file that fails must be
# named as failed with kernpix's message, or with the recipe's reason when
# kernpix printed nothing, count in Slurm's task state and leave no folder;
# the cut JPEG must be named with its warning and count as done; and nothing
# else may be printed.
#
# The recipe runs with a PATH that holds nothing but kernpix and the programs
# of Debian's essential packages and of the packages that the document's own
# `apt-get install ...` line before it names, so that an install step the
# document leaves out fails here whatever else this machine has. The cluster
# is one node (munged, slurmctld, slurmd) started on 127.0.0.1 from a fresh
# state folder. (kernpix-batch itself, here and over ssh, is
# tests/scripts/batch_command_test.sh's.)
# Needs munge, slurmctld, slurmd and slurm-client (.ci/batch-recipes.sh
# installs them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
readme="${2:-$here/../../docs/batch.md}"
for tool in munged mungekey slurmctld slurmd sinfo scontrol squeue; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
scratch="$(mktemp -d)"
# munged refuses a socket in a folder that others cannot enter.
chmod 755 "$scratch"
slurm="$scratch/slurm"
# stop_slurm: ends the daemons by the PIDs in their pid files (each checked to
# be the daemon first) and waits until they are gone.
stop_slurm() {
    local file pid pids=()
    for file in "$slurm/slurmd.pid" "$slurm/slurmctld.pid" "$slurm/munged.pid"; do
        [ -s "$file" ] || continue
        pid=$(cat "$file")
        case "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" in
            *slurmd* | *slurmctld* | *munged*) kill "$pid" 2>/dev/null && pids+=("$pid") ;;
        esac
        rm -f "$file"
    done
    for _ in $(seq 100); do
        local alive=0
        # Gone, or a zombie that init has yet to reap.
        for pid in "${pids[@]}"; do
            kill -0 "$pid" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
                alive=1
        done
        [ "$alive" -eq 0 ] && return 0
        sleep 0.1
    done
    echo "FAILED: a Slurm daemon did not stop: ${pids[*]}"
    return 1
}
stop() {
    stop_slurm || true
    rm -rf "$scratch"
}
trap stop EXIT
# The daemons outlive this script unless it stops them: a signal ends it
# through the EXIT trap too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The document's code blocks of that section, one file each, and beside each
# (as N.install) the packages of the `apt-get install ...` spans in the text
# between the block before and this one, one line per span (their options,
# such as --no-install-recommends, left out).
mkdir "$scratch/blocks"
awk -v dir="$scratch/blocks" '
    /^## / { inside = ($0 == "## A Slurm job array") }
    !inside { next }
    /^```/ {
        fenced = !fenced
        if (fenced) {
            file = sprintf("%s/%d", dir, ++n)
            spans = ""
            while (match(text, /`apt-get install [^`]*`/)) {
                span = substr(text, RSTART + 17, RLENGTH - 18)
                gsub(/(^| )--?[^ ]*/, "", span)
                sub(/^ +/, "", span)
                spans = spans span "\n"
                text = substr(text, RSTART + RLENGTH)
            }
            printf "%s", spans > (file ".install")
            close(file ".install")
            text = ""
        }
        next
    }
    fenced { print > file; next }
    { text = text " " $0 }
' "$readme"
# block PATTERN [EXCLUDED]: the one block that holds the grep -E PATTERN (and
# not EXCLUDED).
block() {
    local file found=()
    for file in "$scratch"/blocks/*; do
        case "$file" in *.install) continue ;; esac
        grep -qE -- "$1" "$file" || continue
        [ -n "${2:-}" ] && grep -qE -- "$2" "$file" && continue
        found+=("$file")
    done
    [ "${#found[@]}" -eq 1 ] || { echo "FAILED: not one block of $readme matches $1" >&2; exit 1; }
    printf '%s\n' "${found[0]}"
}
array_submit=$(block 'sbatch --array')
array_task=$(block 'SLURM_ARRAY_TASK_ID')

# fresh_path NAME PACKAGE...: the folder $scratch/path-NAME as a fresh
# machine's PATH after installing PACKAGE..., with kernpix added.
fresh_path() {
    local folder="$scratch/path-$1"
    shift
    "$here/fresh_machine_path.sh" "$folder" "$@" || exit 1
    ln -s "$build/kernpix" "$folder/kernpix"
    printf '%s\n' "$folder"
}
# install_line BLOCK N: the packages of the Nth install span before BLOCK.
install_line() {
    sed -n "${2}p" "$1.install"
}
# (A block that needs a package its text does not name fails below, for want
# of the program.)
# shellcheck disable=SC2046 # the packages are words
{
    array_path=$(fresh_path array $(install_line "$array_submit" 1))
}
echo "install line: job array: $(install_line "$array_submit" 1)"

# The files, and what kernpix makes of each when run by hand as the recipe
# runs it: from out/<name>/, on ../../<name>.
images="$scratch/images"
mkdir -p "$images/elsewhere" "$images/here"
sample_generator="$build/tools/make_sample_image"
# shellcheck disable=SC2016 # a name with a $ and backticks in it
valid=("plain.png" "with blank.png" "it's \"quoted\".png" 'back\slash.png' '$HOME `id`.png'
    "café Grüße.png" "-3.png" "link.png")
broken="broken one.png"
damaged="damaged.png"
notes="notes.txt"
cut="cut short.png"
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
# The first half of a PNG: the library's message and the load-failure line,
# which names the file as kernpix was given it.
"$sample_generator" "$scratch/whole.png" 24 40 30 >/dev/null
head -c $(($(stat -c %s "$scratch/whole.png") / 2)) "$scratch/whole.png" >"$images/here/$damaged"
# Text that no format recognises, by content or by name: kernpix prints
# nothing and ends with 1.
printf 'Filter the scans on Monday.\n' >"$images/here/$notes"
# The first two thirds of a JPEG, under a PNG name (the library goes by the
# content): a partial picture, "Premature end of JPEG file", status 0.
"$sample_generator" "$scratch/whole.jpg" 24 40 30 >/dev/null
head -c $(($(stat -c %s "$scratch/whole.jpg") * 2 / 3)) "$scratch/whole.jpg" >"$images/here/$cut"
filtered=("${valid[@]}" "$cut")
failing=("$broken" "$damaged" "$notes")
expected="$scratch/by-hand/here/out"
mkdir "$scratch/by-hand"
cp -a "$images/." "$scratch/by-hand/"
declare -A said=()
for name in "${filtered[@]}" "${failing[@]}"; do
    mkdir -p "$expected/$name"
    status=0
    said[$name]=$(cd "$expected/$name" && "$build/kernpix" "../../$name" 4) || status=$?
    want=0
    [[ " ${failing[*]} " == *" $name "* ]] && want=1
    [ "$status" -eq "$want" ] || { echo "FAILED: kernpix on $name by hand: status $status"; exit 1; }
done
grep -q 'Premature end of JPEG file' <<<"${said[$cut]}" ||
    { echo "FAILED: the cut JPEG gave: ${said[$cut]}"; exit 1; }
[ "${said[$broken]}" = "Unsupported color mode." ] ||
    { echo "FAILED: the broken file gave: ${said[$broken]}"; exit 1; }
[[ "${said[$damaged]}" == *'File "../../'"$damaged"'" not found.' ]] ||
    { echo "FAILED: the damaged PNG gave: ${said[$damaged]}"; exit 1; }
[ -z "${said[$notes]}" ] || { echo "FAILED: the text file gave: ${said[$notes]}"; exit 1; }

# report NAME: what the recipe says of NAME after the name, or nothing for an
# image filtered without a message.
report() {
    local message="${said[$1]}"
    if [ "$1" = "$cut" ]; then
        printf 'done (status 0): %s\n' "$message"
    elif [[ " ${failing[*]} " == *" $1 "* ]]; then
        printf 'failed (status 1): %s\n' "${message:-(no message: kernpix could not identify it as an image)}"
    fi
}

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# run LABEL PATH SCRIPT [NAME FILE]: runs the recipe SCRIPT with bash and PATH
# in a fresh copy of the images (with FILE beside them as NAME); its output is
# in $work.log, its status in $status.
run() {
    work="$scratch/run-$1"
    mkdir "$work"
    cp -a "$images/." "$work/"
    work="$work/here"
    [ $# -lt 5 ] || cp "$5" "$work/$4"
    status=0
    (cd "$work" && PATH="$2" bash "$3") >"$work.log" 2>&1 </dev/null || status=$?
    echo "--- $1: status $status"
    cat "$work.log"
}

# check LABEL: every image kernpix filters came back exactly, the files that
# fail left nothing in out/, the run failed.
check() {
    local name
    for name in "${filtered[@]}"; do
        cmp -s "$expected/$name/filtered.tif" "$work/out/$name/filtered.tif" ||
            fail "$1: out/$name/filtered.tif is not kernpix's result"
    done
    for name in "${failing[@]}"; do
        [ ! -e "$work/out/$name" ] || fail "$1: a folder was left for $name, which failed"
    done
    [ "$(find "$work/out" -mindepth 1 -maxdepth 1 | wc -l)" -eq "${#filtered[@]}" ] ||
        fail "$1: out/ holds more than the results"
    [ "$status" -ne 0 ] || fail "$1: the run reported success"
}

# widen BLOCK: BLOCK with its *.png pattern widened to take notes.txt too, as
# the document tells for other files. A name for a pattern: `*.txt` would
# take in list.txt as well.
widen() {
    local wide="$scratch/wide/${1##*/}"
    mkdir -p "$scratch/wide"
    sed -e "s/ \*\.png/ *.png $notes/g" "$1" >"$wide"
    ! cmp -s "$1" "$wide" || { echo "FAILED: no *.png pattern in $1" >&2; exit 1; }
    printf '%s\n' "$wide"
}
# shellcheck disable=SC2016 # the document's backticks, not a command
if ! grep -qF '`*.png *.jpg`' "$readme"; then
    echo "FAILED: $readme no longer says how to take other files in as the test does"
    exit 1
fi
array_submit_wide=$(widen "$array_submit")

# port_is_free PORT: nothing answers on 127.0.0.1:PORT (bash's own connect,
# so that no other package is needed).
port_is_free() {
    ! (: <>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The one-node Slurm cluster: munged, slurmctld and slurmd of this machine,
# everything under $slurm, reached only through 127.0.0.1 and SLURM_CONF (a
# client without it would look the controller up in DNS). Processes are
# tracked by /proc, with no cgroups, which a container may not offer (under
# proctrack/cgroup every step dies and the tasks still report success: hence
# the checks of what the tasks wrote). The node is as large as this machine;
# CR_Core lets tasks share it core by core, and batch_sched_delay=0 starts
# them at once.
slurm_started=$(date +%s.%N)
mkdir -p "$slurm/munge-key" "$slurm/munge" "$slurm/state" "$slurm/spool" "$slurm/log"
chmod 700 "$slurm/munge-key"
chmod 755 "$slurm" "$slurm/munge"
mungekey -c -k "$slurm/munge-key/munge.key"
munged --key-file="$slurm/munge-key/munge.key" --socket="$slurm/munge/munge.sock" \
    --pid-file="$slurm/munged.pid" --log-file="$slurm/log/munged.log" \
    --seed-file="$slurm/munge/munged.seed" --origin=127.0.0.1
free_port() {
    local port
    for port in $(seq "$1" "$2"); do
        port_is_free "$port" && { echo "$port"; return; }
    done
    echo "FAILED: no free port in $1-$2" >&2
    exit 1
}
ctld_port=$(free_port 26817 26866)
slurmd_port=$(free_port 26867 26916)
user=$(id -un)
export SLURM_CONF="$slurm/slurm.conf"
# This machine's processors and memory, as slurmd sees them (it reads no
# settings for that, but is given the file all the same).
: >"$SLURM_CONF"
hardware=$(slurmd -C | head -n 1 | cut -d ' ' -f 2-)
cat >"$SLURM_CONF" <<EOF
ClusterName=kernpix-test
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$slurm/munge/munge.sock
StateSaveLocation=$slurm/state
SlurmdSpoolDir=$slurm/spool
SlurmctldPidFile=$slurm/slurmctld.pid
SlurmdPidFile=$slurm/slurmd.pid
SlurmctldLogFile=$slurm/log/slurmctld.log
SlurmdLogFile=$slurm/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=batch_sched_delay=0
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
NodeName=n1 NodeAddr=127.0.0.1 NodeHostname=localhost $hardware State=UNKNOWN
PartitionName=batch Nodes=n1 Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld
slurmd -N n1
for _ in $(seq 100); do
    [ "$(sinfo -h -n n1 -o %t 2>/dev/null)" = idle ] && break
    sleep 0.1
done
if [ "$(sinfo -h -n n1 -o %t 2>/dev/null)" != idle ]; then
    echo "FAILED: the Slurm node did not come up"
    tail -n 20 "$slurm"/log/*.log
    exit 1
fi
echo "Slurm on 127.0.0.1 (controller port $ctld_port, node port $slurmd_port) is up"

run array "$array_path" "$array_submit_wide" filter-one.sh "$array_task"
job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' "$work.log")
if [ -z "$job" ]; then
    fail "array: sbatch submitted nothing"
else
    for _ in $(seq 300); do
        [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
        sleep 0.1
    done
    [ -z "$(squeue -h -j "$job")" ] || fail "array: job $job has not finished in 30 s"
    # Each task's state and exit code, by its place in the list.
    declare -A task_state=()
    while read -r task state code; do
        task_state[$task]="$state $code"
    done < <(scontrol -o show job "$job" |
        sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2 \3/p')
    status=0
    [ "$(wc -l <"$work/list.txt")" -eq $((${#filtered[@]} + ${#failing[@]})) ] ||
        fail "array: list.txt does not list every file"
    for ((task = 1; task <= ${#filtered[@]} + ${#failing[@]}; task++)); do
        name=$(sed -n "${task}p" "$work/list.txt")
        output="$work/slurm-${job}_$task.out"
        want_state="COMPLETED 0:0"
        [[ " ${failing[*]} " == *" $name "* ]] && want_state="FAILED 1:0" status=1
        want_output=$(report "$name")
        [ -z "$want_output" ] || want_output="$name $want_output"
        [ "${task_state[$task]:-none}" = "$want_state" ] ||
            fail "array: task $task ($name) is ${task_state[$task]:-unknown}, expected $want_state"
        if [ ! -f "$output" ]; then
            fail "array: task $task ($name) wrote no $output"
        elif [ "$(cat "$output")" != "$want_output" ]; then
            fail "array: task $task ($name) wrote: $(cat "$output")"
        fi
    done
    check array
fi
stop_slurm || fail "Slurm did not stop"
echo "Slurm: start, array, stop took $(awk -v a="$slurm_started" -v b="$(date +%s.%N)" \
    'BEGIN { printf "%.1f", b - a }') s"

[ "$failures" -eq 0 ] || { echo "$failures recipe check(s) failed"; exit 1; }
echo "The job array of $readme works."
