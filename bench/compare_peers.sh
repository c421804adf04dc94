#!/usr/bin/env bash
# Times a whole kernpix run on a 24-megapixel photo against FreeImage's own
# load-and-save (the floor) and against the usual command-line peers, then
# writes docs/benchmarks.md.
#
#   bench/compare_peers.sh                  # from the repository root
#
# Environment:
#   RUNS=7                      timed runs of each command (median reported, at least 5)
#   KERNPIX_BENCH_BUILD=DIR     build folder (default ./build-bench)
#   KERNPIX_REVISIONS="REV..."  also time the kernpix of these git revisions (filter 1),
#                               to show what each engine change bought
#   BENCH_OUTPUT=FILE           where to write the report (default docs/benchmarks.md)
#   BENCH_WIDTH, BENCH_HEIGHT   picture size (default 6000 x 4000)
#   BENCH_JOBS=6                parallel compile jobs
#   BENCH_REPORT_ONLY=1         measure nothing: rewrite the report from the last run's figures
#
# Missing tools are installed with apt-get. Takes about 5 minutes with RUNS=7.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KERNPIX_BUILD="${KERNPIX_BENCH_BUILD:-$ROOT/build-bench}"
RUNS="${RUNS:-7}"
KERNPIX_REVISIONS="${KERNPIX_REVISIONS:-}"
OUTPUT="${BENCH_OUTPUT:-$ROOT/docs/benchmarks.md}"
WIDTH="${BENCH_WIDTH:-6000}"
HEIGHT="${BENCH_HEIGHT:-4000}"
GRAIN=6

if [ "$RUNS" -lt 5 ]; then
    echo "RUNS must be at least 5"
    exit 2
fi

WORK="$KERNPIX_BUILD/compare-peers"
RESULTS="$WORK/results.txt"
IMAGES=(photo24.tif photo8.png)
declare -a REVISION_LABELS=()

# prepare builds kernpix with its benchmark tools and each requested earlier
# revision (from `git archive`, in its own folder), then draws the pictures.
prepare() {
    # shellcheck source=../scripts/prepare.sh
    source "$ROOT/scripts/prepare.sh"
    kernpix_install_packages "${KERNPIX_PACKAGES[@]}" time libvips-tools graphicsmagick \
        imagemagick libbenchmark-dev
    local jobs="${BENCH_JOBS:-6}" revision short tree
    cmake -S "$ROOT" -B "$KERNPIX_BUILD" -DKERNPIX_TESTS=OFF -DKERNPIX_BENCHMARKS=ON >/dev/null
    cmake --build "$KERNPIX_BUILD" --parallel "$jobs" >/dev/null

    rm -rf "$WORK"
    mkdir -p "$WORK/run"
    : >"$RESULTS"
    for revision in ${KERNPIX_REVISIONS:-}; do
        short="$(git -C "$ROOT" rev-parse --short "$revision")"
        tree="$WORK/rev-$short"
        mkdir -p "$tree"
        git -C "$ROOT" archive "$short" | tar -x -C "$tree"
        cmake -S "$tree" -B "$tree/build" -DKERNPIX_TESTS=OFF >/dev/null
        cmake --build "$tree/build" --parallel "$jobs" --target kernpix >/dev/null
        # Today's engine benchmark against that revision's engine: the
        # interface it uses has not changed. Same flags as the CMake build.
        g++ -std=c++17 -O2 -g -DNDEBUG -I"$tree/filter" -I"$ROOT/tools" -I"$ROOT/app" \
            "$ROOT/bench/engine_benchmark.cpp" "$ROOT/tools/synthetic_bitmaps.cpp" \
            "$tree"/filter/*.cpp -o "$tree/engine_benchmark" -lfreeimage -lbenchmark -lpthread
        REVISION_LABELS+=("$short")
    done

    echo "Drawing the ${WIDTH}x${HEIGHT} test pictures ..."
    "$KERNPIX_BUILD/tools/make_sample_image" "$WORK/scene24.tif" 24 "$WIDTH" "$HEIGHT"
    "$KERNPIX_BUILD/tools/add_grain" "$WORK/scene24.tif" "$WORK/photo24.tif" "$GRAIN"
    "$KERNPIX_BUILD/tools/make_sample_image" "$WORK/scene8.png" 8 "$WIDTH" "$HEIGHT"
    "$KERNPIX_BUILD/tools/add_grain" "$WORK/scene8.png" "$WORK/photo8.png" "$GRAIN"
    # The box blur (filter 1) as vips reads it: size, scale, offset, then the weights.
    printf '3 3 9 0\n1 1 1\n1 1 1\n1 1 1\n' >"$WORK/box.mat"
}

# The box blur (filter 1) as gm and ImageMagick read it.
BOX_LIST="1,1,1,1,1,1,1,1,1"

# entry NAME IMAGE sets LABEL, how the report names command NAME, and COMMAND,
# the command line it runs on IMAGE.
entry() {
    local image="$2"
    case "$1" in
        kernpix-1)
            LABEL="kernpix, filter 1 (box blur)"
            COMMAND="$KERNPIX_BUILD/kernpix $image 1" ;;
        kernpix-4)
            LABEL="kernpix, filter 4 (edge detection)"
            COMMAND="$KERNPIX_BUILD/kernpix $image 4" ;;
        floor)
            LABEL="floor: FreeImage load, clone, save TIFF (bench/floor_copy)"
            COMMAND="$KERNPIX_BUILD/bench/floor_copy $image floor.tif" ;;
        vips)
            LABEL="vips conv, integer 3×3 box, LZW TIFF"
            COMMAND="vips conv $image vips.tif[compression=lzw] $WORK/box.mat --precision integer" ;;
        gm)
            LABEL="gm convert -convolve 3×3 box, LZW TIFF"
            COMMAND="gm convert $image -convolve $BOX_LIST -compress LZW gm.tif" ;;
        magick)
            LABEL="ImageMagick convert -morphology Convolve 3×3 box, LZW TIFF"
            COMMAND="convert $image -morphology Convolve 3x3:$BOX_LIST -compress LZW magick.tif" ;;
        rev-*)
            LABEL="kernpix at revision ${1#rev-}, filter 1"
            COMMAND="$WORK/$1/build/kernpix $image 1" ;;
    esac
}

# time_once NAME IMAGE runs one command in the scratch folder under GNU time
# and appends "NAME IMAGE seconds user system max_rss_kb" to the results.
time_once() {
    local name="$1" image="$2" report="$WORK/time.txt"
    entry "$name" "$WORK/$image"
    # shellcheck disable=SC2086  # the command line is split into words on purpose
    if ! (cd "$WORK/run" && /usr/bin/time -v -o "$report" $COMMAND >/dev/null 2>&1 </dev/null); then
        echo "failed: $COMMAND"
        exit 1
    fi
    awk -v name="$name" -v image="$image" '
        /Elapsed \(wall clock\)/ {
            n = split($NF, part, ":"); wall = 0
            for (i = 1; i <= n; i++) wall = wall * 60 + part[i]
        }
        /User time/ { user = $NF }
        /System time/ { sys = $NF }
        /Maximum resident set size/ { rss = $NF }
        END { printf "%s %s %.3f %.2f %.2f %d\n", name, image, wall, user, sys, rss }
    ' "$report" >>"$RESULTS"
    rm -f "$WORK/run/"*.tif
}

# measure times every command on both pictures, round after round, then the
# engine on its own, and notes how the run went for the report.
measure() {
    local round image name
    echo "Timing ${#NAMES[@]} commands on ${#IMAGES[@]} pictures, $RUNS rounds, interleaved ..."
    for round in $(seq "$RUNS"); do
        for image in "${IMAGES[@]}"; do
            for name in "${NAMES[@]}"; do
                time_once "$name" "$image"
            done
        done
        echo "  round $round of $RUNS done"
    done
    echo "Timing the engine on its own ..."
    "$KERNPIX_BUILD/bench/engine_benchmark" --benchmark_min_time=0.3 \
        --benchmark_format=csv 2>/dev/null >"$WORK/engine.csv"
    local label binary
    : >"$WORK/engine-revisions.txt"
    for label in "${REVISION_LABELS[@]}" current; do
        binary="$WORK/rev-$label/engine_benchmark"
        [ "$label" = current ] && binary="$KERNPIX_BUILD/bench/engine_benchmark"
        "$binary" --benchmark_filter='width:6000/height:4000/bpp:[0-9]+/filter:1$' \
            --benchmark_min_time=0.5 --benchmark_repetitions=5 \
            --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
            awk -F, -v label="$label" '/_median"/ {
                split($1, part, "/"); sub("bpp:", "", part[4]); print label, part[4], $6 }' \
                >>"$WORK/engine-revisions.txt"
    done
}

# median NAME IMAGE FIELD: the median of one column (3 wall, 4 user, 5 system, 6 rss).
median() {
    awk -v name="$1" -v image="$2" -v field="$3" '$1 == name && $2 == image { print $field }' \
        "$RESULTS" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

raw_bytes() {
    case "$1" in
        photo24.tif) echo $((WIDTH * HEIGHT * 3)) ;;
        photo8.png) echo $((WIDTH * HEIGHT)) ;;
    esac
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

machine() {
    local cpu cores memory
    cpu="$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
    cores="$(nproc)"
    memory="$(free -g | awk '/^Mem:/ { print $2 }')"
    echo "- CPU: $cpu, $cores cores visible ($(lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -1) guest)"
    echo "- Memory: $memory GiB; $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r)"
    echo "- Compiler: $(g++ --version | head -1), build type RelWithDebInfo (-O2), no -march"
    echo "- FreeImage $(dpkg-query -W -f='${Version}' libfreeimage3), libtiff $(dpkg-query -W -f='${Version}' libtiff6)"
    echo "- Peers: vips $(vips --version | sed 's/vips-//'), $(gm version | head -1 | awk '{ print $1, $2 }'), ImageMagick $(convert --version | head -1 | awk '{ print $3 }') (Debian's default resource policy)"
    echo "- Load average when the run started: $LOAD"
}

write_report() {
    local image name wall floor_wall base_wall rss raw
    echo "# Benchmarks"
    echo
    echo "Generated by \`bench/compare_peers.sh\` from a run started $STARTED; every figure"
    echo "below comes from this one run. Reproduce from the repository root with:"
    echo
    echo '```'
    echo "RUNS=$RUNS${KERNPIX_REVISIONS:+ KERNPIX_REVISIONS=\"$KERNPIX_REVISIONS\"} bench/compare_peers.sh"
    echo '```'
    echo
    echo "## Machine"
    echo
    machine
    echo
    echo "## Whole runs"
    echo
    echo "Input: the ${WIDTH}×${HEIGHT} sample scene of \`tools/make_sample_image\` (gradients, hard"
    echo "edges, thin lines, fine texture) with ±$GRAIN levels of grain added to every byte by"
    echo "\`tools/add_grain\`, once as a 24-bit LZW TIFF and once as an 8-bit greyscale PNG."
    echo "Each command ran $RUNS times, interleaved with the others; the table gives the median wall time as a ratio to kernpix with filter 1 on"
    echo "the same picture (below 1 is faster than kernpix), the median peak resident memory"
    echo "from \`/usr/bin/time -v\` and that memory as a multiple of the raw pixel bytes."
    echo "Peers run with their default number of threads; kernpix and the floor use one."
    for image in "${IMAGES[@]}"; do
        raw="$(raw_bytes "$image")"
        base_wall="$(median kernpix-1 "$image" 3)"
        floor_wall="$(median floor "$image" 3)"
        echo
        echo "### $image ($(awk -v r="$raw" 'BEGIN { printf "%.0f", r / 1e6 }') MB of pixels)"
        echo
        echo "| Command | Time ÷ kernpix filter 1 | Time ÷ floor | CPU ÷ wall | Peak memory | Memory ÷ pixel bytes |"
        echo "|---|---|---|---|---|---|"
        for name in "${NAMES[@]}"; do
            wall="$(median "$name" "$image" 3)"
            rss="$(median "$name" "$image" 6)"
            local cpu
            cpu="$(awk -v u="$(median "$name" "$image" 4)" -v s="$(median "$name" "$image" 5)" -v w="$wall" 'BEGIN { printf "%.1f", (u + s) / w }')"
            entry "$name" "$image"
            echo "| $LABEL | $(ratio "$wall" "$base_wall") | $(ratio "$wall" "$floor_wall") | $cpu | $(awk -v k="$rss" 'BEGIN { printf "%.0f MB", k * 1024 / 1e6 }') | $(ratio "$((rss * 1024))" "$raw") |"
        done
        echo
        echo "Headline: kernpix with filter 1 takes **$(ratio "$base_wall" "$floor_wall")×** the floor's time on $image."
    done
    echo
    echo "## The engine alone"
    echo
    echo "\`engine_benchmark\` (Google Benchmark) times \`Convolve3x3\` on pseudo-random pixels,"
    echo "result allocation included. Megabytes are source pixel bytes (10^6) per second of CPU time."
    echo
    echo "| Size | Depth | Filter | MB/s |"
    echo "|---|---|---|---|"
    awk -F, '/^"BM_Convolve3x3/ {
        split($1, part, "/"); sub("width:", "", part[2]); sub("height:", "", part[3])
        sub("bpp:", "", part[4]); sub("filter:", "", part[5]); sub("\"", "", part[5])
        label = $8; gsub("\"", "", label)
        printf "| %s×%s | %s-bit | %s (%s) | %.0f |\n", part[2], part[3], part[4], part[5], label, $6 / 1e6
    }' "$WORK/engine.csv"
    if [ ${#REVISION_LABELS[@]} -gt 0 ]; then
        echo
        echo "The same benchmark built against the engine of each earlier revision (median of"
        echo "five repetitions, filter 1, 6000×4000):"
        echo
        echo "| Engine | 8-bit MB/s | 24-bit MB/s | 8-bit ÷ now | 24-bit ÷ now |"
        echo "|---|---|---|---|---|"
        local label now8 now24 mb8 mb24
        now8="$(awk '$1 == "current" && $2 == 8 { print $3 }' "$WORK/engine-revisions.txt")"
        now24="$(awk '$1 == "current" && $2 == 24 { print $3 }' "$WORK/engine-revisions.txt")"
        for label in "${REVISION_LABELS[@]}" current; do
            mb8="$(awk -v l="$label" '$1 == l && $2 == 8 { print $3 }' "$WORK/engine-revisions.txt")"
            mb24="$(awk -v l="$label" '$1 == l && $2 == 24 { print $3 }' "$WORK/engine-revisions.txt")"
            echo "| $label | $(awk -v b="$mb8" 'BEGIN { printf "%.0f", b / 1e6 }') |" \
                "$(awk -v b="$mb24" 'BEGIN { printf "%.0f", b / 1e6 }') |" \
                "$(ratio "$mb8" "$now8") | $(ratio "$mb24" "$now24") |"
        done
    fi
    echo
    cat "$ROOT/bench/engine_notes.md"
}

if [ -n "${BENCH_REPORT_ONLY:-}" ]; then
    if [ ! -f "$WORK/run.env" ]; then
        echo "No earlier run in $WORK"
        exit 1
    fi
    # shellcheck source=/dev/null
    source "$WORK/run.env"
else
    STARTED="$(date -u '+%Y-%m-%d %H:%M UTC')"
    LOAD="$(cut -d' ' -f1-3 /proc/loadavg)"
    prepare
fi
NAMES=(kernpix-1 kernpix-4 floor vips gm magick)
for label in "${REVISION_LABELS[@]}"; do
    NAMES+=("rev-$label")
done
if [ -z "${BENCH_REPORT_ONLY:-}" ]; then
    measure
    declare -p RUNS KERNPIX_REVISIONS STARTED LOAD WIDTH HEIGHT GRAIN REVISION_LABELS >"$WORK/run.env"
fi
mkdir -p "$(dirname "$OUTPUT")"
write_report >"$OUTPUT"
echo "Wrote $OUTPUT"
