#!/usr/bin/env bash
# Times a whole kernpix run on a 24-megapixel photo against FreeImage's own
# load-and-save (the floor) and against the usual command-line peers, then
# whole runs on small pictures (64x64 and 640x480, 8-bit and 24-bit PNG) as
# runs per second, and the engine alone on each instruction set, then writes
# docs/benchmarks.md and its chart of the whole-run times, docs/benchmarks.svg
# (drawn with gnuplot).
#
#   bench/compare_peers.sh                  # from the repository root
#
# Every timed process runs pinned to one processor core (BENCH_CPU), peers
# included, so that a busy machine moves the figures less and every command
# gets the same single core.
#
# Environment:
#   RUNS=7                      timed runs of each command (median reported, at least 5)
#   SMALL_RUNS=100              timed runs of each command on each small picture
#   ENGINE_ROUNDS=5             runs of the engine benchmark, and rounds of the
#                               earlier revisions' engines (medians reported)
#   BENCH_CPU=N                 the core to pin to (default: the last one)
#   KERNPIX_BENCH_BUILD=DIR     build folder (default ./build-bench)
#   KERNPIX_REVISIONS="REV..."  also time the kernpix of these git revisions (filter 1),
#                               to show what each engine change bought
#   BENCH_OUTPUT=FILE           where to write the report (default docs/benchmarks.md);
#                               the chart goes beside it, with the extension .svg
#   BENCH_WIDTH, BENCH_HEIGHT   picture size (default 6000 x 4000)
#   BENCH_JOBS=6                parallel compile jobs
#   BENCH_REPORT_ONLY=1         measure nothing: rewrite the report from the last run's figures
#
# Missing tools are installed with apt-get. Takes about 10 minutes with RUNS=5,
# ENGINE_ROUNDS=3 and the six revisions of docs/benchmarks.md.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KERNPIX_BUILD="${KERNPIX_BENCH_BUILD:-$ROOT/build-bench}"
RUNS="${RUNS:-7}"
SMALL_RUNS="${SMALL_RUNS:-100}"
KERNPIX_REVISIONS="${KERNPIX_REVISIONS:-}"
OUTPUT="${BENCH_OUTPUT:-$ROOT/docs/benchmarks.md}"
CHART="${OUTPUT%.md}.svg"
ENGINE_ROUNDS="${ENGINE_ROUNDS:-5}"
BENCH_CPU="${BENCH_CPU:-$(($(nproc) - 1))}"
PIN=(taskset -c "$BENCH_CPU")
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
SMALL_SIZES=(64x64 640x480)
SMALL_IMAGES=(small-64x64-8.png small-64x64-24.png small-640x480-8.png small-640x480-24.png)
SMALL_RESULTS="$WORK/small-results.txt"
declare -a REVISION_LABELS=()

# prepare builds kernpix with its benchmark tools and each requested earlier
# revision (from `git archive`, in its own folder), then draws the pictures.
prepare() {
    # shellcheck source=../scripts/prepare.sh
    source "$ROOT/scripts/prepare.sh"
    kernpix_install_packages "${KERNPIX_PACKAGES[@]}" time libvips-tools graphicsmagick \
        imagemagick libbenchmark-dev gnuplot-nox util-linux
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
        # interface it uses has not changed (the revision's own headers come
        # first; forcing a target does nothing to an engine without vectors).
        # Same flags as the CMake build.
        g++ -std=c++17 -O2 -g -DNDEBUG -I"$tree/filter" -I"$ROOT/filter" -I"$ROOT/tools" \
            -I"$ROOT/app" "$ROOT/bench/engine_benchmark.cpp" "$ROOT/tools/synthetic_bitmaps.cpp" \
            -DKERNPIX_BENCH_ENGINE_ONLY "$tree"/filter/*.cpp -o "$tree/engine_benchmark" \
            -lfreeimage -lhwy -lbenchmark -lpthread
        REVISION_LABELS+=("$short")
    done

    echo "Drawing the ${WIDTH}x${HEIGHT} test pictures ..."
    "$KERNPIX_BUILD/tools/make_sample_image" "$WORK/scene24.tif" 24 "$WIDTH" "$HEIGHT"
    "$KERNPIX_BUILD/tools/add_grain" "$WORK/scene24.tif" "$WORK/grain24.tif" "$GRAIN"
    # The 24-bit picture uncompressed, where decoding costs least and the
    # engine's share of a run is largest.
    vips copy "$WORK/grain24.tif" "$WORK/photo24.tif[compression=none]"
    "$KERNPIX_BUILD/tools/make_sample_image" "$WORK/scene8.png" 8 "$WIDTH" "$HEIGHT"
    "$KERNPIX_BUILD/tools/add_grain" "$WORK/scene8.png" "$WORK/photo8.png" "$GRAIN"
    # The small pictures: the same scene, grain and PNG encoding, at both depths.
    local size depth
    for size in "${SMALL_SIZES[@]}"; do
        for depth in 8 24; do
            "$KERNPIX_BUILD/tools/make_sample_image" "$WORK/scene-$size-$depth.png" "$depth" \
                "${size%x*}" "${size#*x}"
            "$KERNPIX_BUILD/tools/add_grain" "$WORK/scene-$size-$depth.png" \
                "$WORK/small-$size-$depth.png" "$GRAIN"
        done
    done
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
            COMMAND="/usr/bin/convert $image -morphology Convolve 3x3:$BOX_LIST -compress LZW magick.tif" ;;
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
    if ! (cd "$WORK/run" && "${PIN[@]}" /usr/bin/time -v -o "$report" $COMMAND >/dev/null 2>&1 </dev/null); then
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
    echo "Timing the engine on its own, $ENGINE_ROUNDS rounds ..."
    : >"$WORK/engine.csv"
    for round in $(seq "$ENGINE_ROUNDS"); do
        "${PIN[@]}" "$KERNPIX_BUILD/bench/engine_benchmark" --benchmark_min_time=0.3 \
            --benchmark_format=csv 2>/dev/null | grep '^"BM_' >>"$WORK/engine.csv"
    done
    # Each engine once per round, every round in the same order: a disturbance
    # of the shared machine then falls on all of them, not on one row.
    local label binary
    : >"$WORK/engine-revisions.txt"
    [ ${#REVISION_LABELS[@]} -gt 0 ] || return 0
    for round in $(seq "$ENGINE_ROUNDS"); do
        for label in "${REVISION_LABELS[@]}" current; do
            binary="$WORK/rev-$label/engine_benchmark"
            [ "$label" = current ] && binary="$KERNPIX_BUILD/bench/engine_benchmark"
            "${PIN[@]}" "$binary" --benchmark_filter='width:6000/height:4000/bpp:[0-9]+/filter:1$' \
                --benchmark_min_time=0.5 --benchmark_repetitions=5 \
                --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
                awk -F, -v label="$label" '/_median"/ {
                    split($1, part, "/"); sub("bpp:", "", part[4]); print label, part[4], $6 }' \
                    >>"$WORK/engine-revisions.txt"
        done
    done
}

# revision_rate LABEL DEPTH: the median over the rounds of LABEL's engine's
# bytes per second at DEPTH bits.
revision_rate() {
    awk -v label="$1" -v depth="$2" '$1 == label && $2 == depth { print $3 }' \
        "$WORK/engine-revisions.txt" | middle
}

# measure_small times whole runs on the small pictures, round after round,
# every command on every picture in each round, in the opposite order every
# other round: a run right after another of the same libraries finds them
# warmer than one after a peer, and each command should get both places
# equally. The timing shell itself runs
# pinned to the core, and a run is timed from before its fork to the end of
# the wait for it, as a batch of many files runs one after another; each line
# of the results is "NAME IMAGE round start end" (seconds).
measure_small() {
    echo "Timing ${#SMALL_NAMES[@]} commands on ${#SMALL_IMAGES[@]} small pictures, $SMALL_RUNS rounds, interleaved ..."
    : >"$SMALL_RESULTS"
    (
        LC_ALL=C  # a decimal point in EPOCHREALTIME
        taskset -cp "$BENCH_CPU" "$BASHPID" >/dev/null
        cd "$WORK/run"
        local -a forward=("${SMALL_NAMES[@]}") backward=() order
        for name in "${SMALL_NAMES[@]}"; do
            backward=("$name" "${backward[@]}")
        done
        for round in $(seq "$SMALL_RUNS"); do
            if [ $((round % 2)) -eq 1 ]; then
                order=("${forward[@]}")
            else
                order=("${backward[@]}")
            fi
            for image in "${SMALL_IMAGES[@]}"; do
                for name in "${order[@]}"; do
                    entry "$name" "$WORK/$image"
                    start=$EPOCHREALTIME
                    # shellcheck disable=SC2086  # split into words on purpose
                    $COMMAND >/dev/null 2>&1 </dev/null || { echo "failed: $COMMAND"; exit 1; }
                    echo "$name $image $round $start $EPOCHREALTIME" >>"$SMALL_RESULTS"
                    rm -f ./*.tif
                done
            done
            if [ $((round % 25)) -eq 0 ]; then
                echo "  round $round of $SMALL_RUNS done"
            fi
        done
    )
}

# middle: the median of the numbers on standard input, one a line.
middle() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# small_rate NAME IMAGE: runs per second, from the median time of one run.
small_rate() {
    LC_ALL=C awk -v name="$1" -v image="$2" '$1 == name && $2 == image { print $5 - $4 }' \
        "$SMALL_RESULTS" | middle | awk '{ printf "%.0f", 1 / $1 }'
}

# small_ratio NAME IMAGE: the median, over the rounds, of the time of NAME's
# run divided by that of the floor's run in the same round on the same picture.
small_ratio() {
    LC_ALL=C awk -v name="$1" -v image="$2" '
        $2 == image && $1 == "floor" { floor[$3] = $5 - $4 }
        $2 == image && $1 == name { time[$3] = $5 - $4 }
        END { for (round in time) if (floor[round] > 0) print time[round] / floor[round] }' \
        "$SMALL_RESULTS" | middle | awk '{ printf "%.2f", $1 }'
}

# small_label IMAGE: "64×64, 8-bit" for small-64x64-8.png.
small_label() {
    local size="${1#small-}"
    size="${size%.png}"
    echo "${size%-*}, ${size##*-}-bit" | sed 's/x/×/'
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
    echo "- FreeImage $(dpkg-query -W -f='${Version}' libfreeimage3), libtiff $(dpkg-query -W -f='${Version}' libtiff6), Highway $(dpkg-query -W -f='${Version}' libhwy-dev) (its headers: kernpix does not link libhwy)"
    echo "- Peers: vips $(vips --version | sed 's/vips-//'), $(gm version | head -1 | awk '{ print $1, $2 }'), ImageMagick $(convert --version | head -1 | awk '{ print $3 }') (Debian's default resource policy)"
    echo "- Load average when the run started: $LOAD"
}

# engine_medians reduces the engine benchmark's rounds to one line per
# benchmark, in the benchmark's order: name, median CPU time per iteration
# (ms), the bytes per second at that time, label.
engine_medians() {
    awk -F, '
        function median(list, count,    i, j, v, value) {
            for (i = 2; i <= count; i++) {
                v = list[i]
                for (j = i - 1; j >= 1 && list[j] > v; j--) list[j + 1] = list[j]
                list[j + 1] = v
            }
            return list[int((count + 1) / 2)]
        }
        {
            name = $1; gsub("\"", "", name); label = $8; gsub("\"", "", label)
            if (!(name in n)) { order[++names] = name; n[name] = 0 }
            n[name]++; time[name, n[name]] = $4 + 0
            bytes[name] = $6 * $4 / 1000  # per iteration
            labels[name] = label
        }
        END {
            for (k = 1; k <= names; k++) {
                name = order[k]
                for (i = 1; i <= n[name]; i++) t[i] = time[name, i]
                middle = median(t, n[name])
                print name, middle, bytes[name] * 1000 / middle, labels[name]
            }
        }' "$WORK/engine.csv" >"$WORK/engine-medians.txt"
}

# engine_figure NAME time|rate: one benchmark's median time (ms) or bytes per second.
engine_figure() {
    awk -v name="$1" -v what="$2" '$1 == name { print what == "time" ? $2 : $3 }' \
        "$WORK/engine-medians.txt"
}

# draw_chart writes the chart: the median whole-run times of every command on
# both big pictures above, the runs per second on the small pictures below.
draw_chart() {
    local data="$WORK/chart.dat" small="$WORK/chart-small.dat" name image
    : >"$data"
    # The peers, and of the earlier revisions only the latest (the engine
    # just before the newest change).
    for name in "${NAMES[@]}"; do
        case "$name" in
            rev-*) [ "$name" = "rev-${REVISION_LABELS[${#REVISION_LABELS[@]} - 1]}" ] || continue ;;
        esac
        printf '"%s"' "$(chart_label "$name")" >>"$data"
        for image in "${IMAGES[@]}"; do
            printf ' %s' "$(median "$name" "$image" 3)" >>"$data"
        done
        echo >>"$data"
    done
    : >"$small"
    for name in "${SMALL_NAMES[@]}"; do
        printf '"%s"' "$(chart_label "$name")" >>"$small"
        for image in "${SMALL_IMAGES[@]}"; do
            printf ' %s' "$(small_rate "$name" "$image")" >>"$small"
        done
        echo >>"$small"
    done
    gnuplot <<GNUPLOT
set terminal svg size 900,960 dynamic font "sans,12" background "white"
set output "$CHART"
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:*]
set grid ytics
set xtics rotate by -30 noenhanced
set key top left
set title "Whole run on a ${WIDTH}×${HEIGHT} picture, one core (median of $RUNS runs)"
set ylabel "wall time (s), less is faster"
plot "$data" using 2:xtic(1) title "24-bit uncompressed TIFF" linecolor rgb "#3465a4", \
     "" using 3 title "8-bit greyscale PNG" linecolor rgb "#f57900"
set title "Whole runs on small pictures, one core (median of $SMALL_RUNS runs)"
set ylabel "runs per second, more is faster"
set key top right
plot "$small" using 2:xtic(1) title "64×64, 8-bit PNG" linecolor rgb "#f57900", \
     "" using 3 title "64×64, 24-bit PNG" linecolor rgb "#3465a4", \
     "" using 4 title "640×480, 8-bit PNG" linecolor rgb "#fcaf3e", \
     "" using 5 title "640×480, 24-bit PNG" linecolor rgb "#729fcf"
unset multiplot
GNUPLOT
}

# chart_label NAME: a short name for the chart's axis.
chart_label() {
    case "$1" in
        kernpix-1) echo "kernpix, filter 1" ;;
        kernpix-4) echo "kernpix, filter 4" ;;
        floor) echo "floor" ;;
        vips) echo "vips conv" ;;
        gm) echo "gm -convolve" ;;
        magick) echo "ImageMagick" ;;
        rev-*) echo "kernpix at ${1#rev-}, filter 1" ;;
    esac
}

# write_small_report: the section on whole runs on small pictures.
write_small_report() {
    local image name line
    echo
    echo "## Many small pictures"
    echo
    echo "Input: the same scene with the same grain, drawn at 64×64 and 640×480, each as an"
    echo "8-bit greyscale and as a 24-bit PNG. Here a run's start-up counts as much as its"
    echo "pixels: a batch of thumbnails is this, many times over. Each command ran"
    echo "$SMALL_RUNS times on each picture, every command on every picture in each round, in"
    echo "one order in odd rounds and in the opposite order in even ones (a run right after"
    echo "another of the same libraries finds them warmer); the timing shell ran pinned to"
    echo "the same core, and a run is timed from before its fork to the end of the wait for"
    echo "it. Runs per second are one over the median time of a run; the second table"
    echo "divides each run's time by that of the floor's run on the same picture in the"
    echo "same round and gives the median of those ratios."
    echo
    line="| Command |"
    for image in "${SMALL_IMAGES[@]}"; do
        line+=" $(small_label "$image") |"
    done
    echo "Runs per second (more is faster):"
    echo
    echo "$line"
    echo "|---|---|---|---|---|"
    for name in "${SMALL_NAMES[@]}"; do
        entry "$name" "$image"
        line="| $LABEL |"
        for image in "${SMALL_IMAGES[@]}"; do
            line+=" $(small_rate "$name" "$image") |"
        done
        echo "$line"
    done
    echo
    echo "Time ÷ floor (median of the per-round ratios):"
    echo
    line="| Command |"
    for image in "${SMALL_IMAGES[@]}"; do
        line+=" $(small_label "$image") |"
    done
    echo "$line"
    echo "|---|---|---|---|---|"
    for name in "${SMALL_NAMES[@]}"; do
        [ "$name" = floor ] && continue
        entry "$name" "$image"
        line="| $LABEL |"
        for image in "${SMALL_IMAGES[@]}"; do
            line+=" $(small_ratio "$name" "$image") |"
        done
        echo "$line"
    done
    echo
    image="${SMALL_IMAGES[0]}"
    echo "Headline: on a $(small_label "$image") PNG, kernpix with filter 1 takes" \
        "**$(small_ratio kernpix-1 "$image")×** the floor's time, $(small_rate kernpix-1 "$image") runs per second;"
    echo "\`gm convert -convolve\` makes $(small_rate gm "$image") and vips $(small_rate vips "$image") runs per second there."
}

write_report() {
    local image name wall floor_wall base_wall rss raw
    echo "# Benchmarks"
    echo
    echo "Generated by \`bench/compare_peers.sh\` from a run started $STARTED; every figure"
    echo "below comes from this one run. Reproduce from the repository root with:"
    echo
    echo '```'
    echo "RUNS=$RUNS SMALL_RUNS=$SMALL_RUNS ENGINE_ROUNDS=$ENGINE_ROUNDS${KERNPIX_REVISIONS:+ KERNPIX_REVISIONS=\"$KERNPIX_REVISIONS\"} bench/compare_peers.sh"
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
    echo "\`tools/add_grain\`, once as an uncompressed 24-bit TIFF and once as an 8-bit"
    echo "greyscale PNG. Every command writes an LZW-compressed TIFF. Each command ran $RUNS"
    echo "times, interleaved with the others, pinned to one core (\`taskset -c $BENCH_CPU\`, so"
    echo "the peers' threads share that core); the table gives the median wall time as a"
    echo "ratio to kernpix with filter 1 on the same picture (below 1 is faster than kernpix)"
    echo "and to the floor, the median peak resident memory from \`/usr/bin/time -v\` and that"
    echo "memory as a multiple of the raw pixel bytes."
    echo
    echo "![Median wall time of each command on both pictures](benchmarks.svg)"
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
        echo "Headline: kernpix with filter 1 takes **$(ratio "$base_wall" "$floor_wall")×** the floor's time on $image;"
        echo "\`gm convert -convolve\` takes $(ratio "$(median gm "$image" 3)" "$base_wall")× kernpix's."
    done
    write_small_report
    echo
    echo "## The engine alone"
    echo
    echo "\`engine_benchmark\` (Google Benchmark) times \`Convolve3x3\` on pseudo-random pixels,"
    echo "result allocation included, pinned to the same core; each figure is the median of"
    echo "$ENGINE_ROUNDS runs of the whole benchmark. Times are CPU time per call; megabytes are"
    echo "source pixel bytes (10^6) per second of it."
    echo
    echo "On each instruction set the engine is built for (filter 1, 6000×4000), against"
    echo "\`FreeImage_Clone\` of the same bitmap (allocation and copy):"
    echo
    echo "| Depth | Code | Time | MB/s | Time ÷ FreeImage_Clone |"
    echo "|---|---|---|---|---|"
    local depth clone
    for depth in 8 24; do
        clone="$(engine_figure "BM_Clone/width:6000/height:4000/bpp:$depth" time)"
        awk -v depth="$depth" -v clone="$clone" '
            $1 ~ "^BM_Convolve3x3OnTarget/width:6000/height:4000/bpp:" depth "/" {
                code = $4 == "SCALAR" || $4 == "EMU128" ? "scalar loop (" $4 " target)" : $4
                printf "| %s-bit | %s | %.1f ms | %.0f | %.2f |\n", depth, code, $2, $3 / 1e6, $2 / clone
            }' "$WORK/engine-medians.txt"
        echo "| $depth-bit | FreeImage_Clone | $(awk -v t="$clone" 'BEGIN { printf "%.1f", t }') ms |" \
            "$(awk -v b="$(engine_figure "BM_Clone/width:6000/height:4000/bpp:$depth" rate)" \
                'BEGIN { printf "%.0f", b / 1e6 }') | 1.00 |"
    done
    echo
    echo "Each numbered filter on this processor's own choice ($(awk '$1 ~ /^BM_Convolve3x3OnTarget/ { print $4; exit }' "$WORK/engine-medians.txt")):"
    echo
    echo "| Size | Depth | Filter | MB/s |"
    echo "|---|---|---|---|"
    awk '$1 ~ /^BM_Convolve3x3\// {
        split($1, part, "/"); sub("width:", "", part[2]); sub("height:", "", part[3])
        sub("bpp:", "", part[4]); sub("filter:", "", part[5])
        label = $4; for (i = 5; i <= NF; i++) label = label " " $i
        printf "| %s×%s | %s-bit | %s (%s) | %.0f |\n", part[2], part[3], part[4], part[5], label, $3 / 1e6
    }' "$WORK/engine-medians.txt"
    if [ ${#REVISION_LABELS[@]} -gt 0 ]; then
        echo
        echo "The same benchmark built against the engine of each earlier revision (filter 1,"
        echo "6000×4000; each engine's median of five repetitions in each of $ENGINE_ROUNDS rounds, every"
        echo "engine once per round, and the median over the rounds):"
        echo
        echo "| Engine | 8-bit MB/s | 24-bit MB/s | 8-bit ÷ now | 24-bit ÷ now |"
        echo "|---|---|---|---|---|"
        local label now8 now24 mb8 mb24
        now8="$(revision_rate current 8)"
        now24="$(revision_rate current 24)"
        for label in "${REVISION_LABELS[@]}" current; do
            mb8="$(revision_rate "$label" 8)"
            mb24="$(revision_rate "$label" 24)"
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
# On the small pictures, where start-up is most of a run, every earlier revision too.
SMALL_NAMES=(kernpix-1 floor vips gm magick)
for label in "${REVISION_LABELS[@]}"; do
    SMALL_NAMES+=("rev-$label")
done
if [ -z "${BENCH_REPORT_ONLY:-}" ]; then
    measure
    measure_small
    declare -p RUNS SMALL_RUNS ENGINE_ROUNDS BENCH_CPU KERNPIX_REVISIONS STARTED LOAD WIDTH HEIGHT \
        GRAIN REVISION_LABELS >"$WORK/run.env"
fi
mkdir -p "$(dirname "$OUTPUT")"
engine_medians
write_report >"$OUTPUT"
draw_chart
echo "Wrote $OUTPUT and $CHART"
