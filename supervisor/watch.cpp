#include "supervisor/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "confinement/child_bounds.h"
#include "supervisor/relay.h"
#include "supervisor/work_limits.h"
#include "system/process_stat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTickMilliseconds = 100;
// How long a process whose main thread has ended may go on.
constexpr auto kThreadGrace = std::chrono::seconds(1);
// How long the pipes are read after the work has ended, for what it printed,
// and what it printed written to the caller: what is left then is dropped.
constexpr auto kDrainTime = std::chrono::seconds(1);
// The wall-clock backstop: the processor-time limit and this much more, for
// a work that waits instead of computing (a sleep, a blocked read).
constexpr long kBackstopSeconds = 5;

long BackstopSeconds(uint64_t processor_seconds) {
    return static_cast<long>(processor_seconds) + kBackstopSeconds;
}

// The records read so far, and what is left of a record cut in two.
struct RecordReader {
    unsigned char partial[kRecordSize];
    size_t held;
};

// Everything the watch knows between two of its steps.
struct WatchState {
    pid_t pid;
    Watched* watched;
    WorkLimits ceiling;
    Clock::time_point started;
    RecordsSeen seen;
    RecordReader reader;
    Relay relay;
    WorkEnd end;
    int exit_watch;      // the pidfd, -1 without one or once it has told
    bool exit_by_pidfd;  // whether there was one (else waitid on each round)
    bool ended;          // exited, or killed here: only the pipes are left
    Clock::time_point drain_until;
    Clock::time_point next_tick;
    bool have_clock;
    clockid_t clock;
    bool thread_left;
    Clock::time_point thread_left_at;
    uint64_t most_tasks;
    // This round's: whether a processor-time limit is in force, the
    // backstop it gives, and what poll waits for and how long.
    bool limited;
    long deadline_seconds;
    int timeout;
    pollfd polled[5];
    int count;
};

// A pidfd for `pid` that polls readable once it has ended; -1 where the
// system gives none.
int OpenExitWatch(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

WatchState StartWatch(pid_t pid, Watched* watched, const WorkLimits& ceiling) {
    WatchState state{};
    state.pid = pid;
    state.watched = watched;
    state.ceiling = ceiling;
    state.started = Clock::now();
    state.seen = NothingSeen(ceiling);
    state.reader = RecordReader{{}, 0};
    state.relay = StartRelay();
    state.end = WorkEnd{0, Ending::kExited, 0, 0, 0, 0, 0};
    state.exit_watch = OpenExitWatch(pid);
    state.exit_by_pidfd = state.exit_watch >= 0;
    state.next_tick = state.started + std::chrono::milliseconds(kTickMilliseconds);
    state.most_tasks = MostTasks();
    return state;
}

// The work has ended, or is ended here (killed) for `ending`: only its
// pipes are left to drain.
void Finish(WatchState* state, Ending ending) {
    if (ending != Ending::kExited) {
        kill(state->pid, SIGKILL);
    }
    state->end.ending = ending;
    state->ended = true;
    state->drain_until = Clock::now() + kDrainTime;
}

// The next timeout: none while nothing but the pidfd can come, the next
// tick while a limit is counted (or no pidfd tells the end), the end of the
// drain once the work has ended. Returns false when the watch is over: the
// work has ended and its pipes are drained, or the drain's time is up.
bool SetNextTimeout(WatchState* state) {
    const Watched* watched = state->watched;
    state->limited = state->seen.limits.processor_seconds != kUnlimited;
    state->deadline_seconds =
        state->limited ? BackstopSeconds(state->seen.limits.processor_seconds) : 0;
    state->timeout = -1;
    const Clock::time_point now = Clock::now();
    const bool sources_open = watched->reports >= 0 || watched->out >= 0 || watched->err >= 0;
    if (state->ended) {
        if (!sources_open && state->relay.waiting.empty()) {
            return false;
        }
        state->timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(state->drain_until - now)
                .count());
        return state->timeout >= 0;
    }
    if (state->limited || !state->exit_by_pidfd) {
        const auto left = state->next_tick - now;
        const int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        state->timeout = timeout < 0 ? 0 : timeout;
    }
    return true;
}

// What poll waits for: the pipes still open, the pidfd until the end, and
// the caller's descriptor that the next relayed bytes wait for.
void FillPollSet(WatchState* state) {
    const Watched* watched = state->watched;
    state->count = 0;
    for (const int descriptor : {watched->reports, watched->out, watched->err}) {
        if (descriptor >= 0) {
            state->polled[state->count++] = pollfd{descriptor, POLLIN, 0};
        }
    }
    if (!state->ended && state->exit_watch >= 0) {
        state->polled[state->count++] = pollfd{state->exit_watch, POLLIN, 0};
    }
    if (!state->ended && state->count == 0 && state->timeout > 1) {
        // Every pipe has ended and no pidfd says when the process does
        // (older kernels, valgrind): it is ending; ask again soon.
        state->timeout = 1;
    }
    if (!state->relay.waiting.empty()) {
        state->polled[state->count++] = pollfd{state->relay.waiting.front().descriptor, POLLOUT, 0};
    }
}

// Reads what `descriptor` has; closes it (and sets it to -1) at its end.
// Returns the bytes read into `bytes`.
size_t ReadSome(int* descriptor, char* bytes, size_t size) {
    for (;;) {
        const ssize_t got = read(*descriptor, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close(*descriptor);
            *descriptor = -1;
            return 0;
        }
        return static_cast<size_t>(got);
    }
}

// Writes the one-byte answer to the work's need. SIGPIPE is held back for
// the write, and the one a closed pipe raises taken off again: a work that
// has closed its end, or died, is a failed write, not the end of the
// supervisor. Returns whether the byte was written.
bool Answer(int descriptor) {
    sigset_t broken_pipe;
    sigset_t before;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, &before);
    ssize_t done = 0;
    do {
        done = write(descriptor, "k", 1);
    } while (done < 0 && errno == EINTR);
    if (done < 0 && errno == EPIPE) {
        // Raised for this thread by the write: taken before any sent to the
        // process, which stays pending.
        const timespec at_once{0, 0};
        sigtimedwait(&broken_pipe, nullptr, &at_once);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return done == 1;
}

// The child ended, as its pidfd tells.
void TakeExitWatch(WatchState* state) {
    close(state->exit_watch);
    state->exit_watch = -1;
    Finish(state, Ending::kExited);
}

// The child ended, as waitid tells where no pidfd does: asked without
// reaping it (WNOWAIT), so that Reap still finds it.
void SeeExitByWait(WatchState* state) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == state->pid) {
        Finish(state, Ending::kExited);
    }
}

// What the child printed on `descriptor` (its standard output or error),
// passed on to the caller's.
void TakePrinted(WatchState* state, int descriptor) {
    Watched* watched = state->watched;
    const int to = descriptor == watched->out ? STDOUT_FILENO : STDERR_FILENO;
    int* source = descriptor == watched->out ? &watched->out : &watched->err;
    char bytes[16384];
    const size_t got = ReadSome(source, bytes, sizeof bytes);
    RelayBytes(&state->relay, to, bytes, got);
    if (*source < 0) {
        EndStream(&state->relay, to);
    }
}

// The records on the report pipe: each one whole is taken within the
// ceiling, a need's limits put in force and the need answered; a record
// past the most a run sends, limits that cannot be set or an answer that
// cannot be written end the work. After the end records are only read.
void TakeRecords(WatchState* state) {
    RecordReader& reader = state->reader;
    char bytes[16384];
    size_t got = ReadSome(&state->watched->reports, bytes, sizeof bytes);
    const char* next = bytes;
    while (got > 0) {
        const size_t taken = got < kRecordSize - reader.held ? got : kRecordSize - reader.held;
        std::memcpy(reader.partial + reader.held, next, taken);
        reader.held += taken;
        next += taken;
        got -= taken;
        if (reader.held < kRecordSize) {
            break;
        }
        reader.held = 0;
        const RecordAction action =
            TakeRecord(DecodeRecord(reader.partial), state->ceiling, &state->seen);
        if (state->ended || action == RecordAction::kNone) {
            continue;
        }
        if (action == RecordAction::kTooMany) {
            Finish(state, Ending::kTooManyRecords);
            break;
        }
        if (action == RecordAction::kApplyAndAnswer &&
            !ApplyLimits(state->pid, state->seen.limits, state->seen.confined)) {
            Finish(state, Ending::kUnlimitable);
            break;
        }
        if (!Answer(state->watched->answers)) {
            Finish(state, Ending::kUnanswered);
            break;
        }
    }
}

// Takes what poll said of `entry`: bytes the caller's descriptor takes, the
// child's end, what it printed, or its records.
void TakeReady(WatchState* state, const pollfd& entry) {
    if (entry.revents == 0) {
        return;
    }
    if (entry.events == POLLOUT) {
        WriteWaiting(&state->relay);
    } else if (entry.fd == state->exit_watch) {
        TakeExitWatch(state);
    } else if (entry.fd == state->watched->out || entry.fd == state->watched->err) {
        TakePrinted(state, entry.fd);
    } else {
        TakeRecords(state);
    }
}

// The processor time `pid` has used, in seconds (all its threads).
double ProcessorSecondsUsed(clockid_t clock) {
    timespec used{};
    if (clock_gettime(clock, &used) != 0) {
        return 0;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Whether the main thread of `pid` has ended while the process goes on (a
// thread of it still running): the main thread is then a zombie.
bool MainThreadEnded(pid_t pid) {
    return ProcessState(pid) == 'Z';
}

// The tick's checks, each whether the work is past one of its bounds at
// `now`.
bool OverProcessorTime(WatchState* state, Clock::time_point) {
    if (!state->have_clock) {
        state->have_clock = clock_getcpuclockid(state->pid, &state->clock) == 0;
    }
    return state->have_clock && ProcessorSecondsUsed(state->clock) >=
                                    static_cast<double>(state->seen.limits.processor_seconds);
}

bool PastBackstop(WatchState* state, Clock::time_point now) {
    if (now < state->started + std::chrono::seconds(state->deadline_seconds)) {
        return false;
    }
    state->end.deadline_seconds = state->deadline_seconds;
    return true;
}

// Where the work's RLIMIT_NPROC could not count its own tasks.
bool HoldsTooManyTasks(WatchState* state, Clock::time_point) {
    return TasksHeld(state->pid) > static_cast<long>(state->most_tasks);
}

// Its main thread ended more than kThreadGrace ago, another one going on.
bool LeftAThread(WatchState* state, Clock::time_point now) {
    if (!MainThreadEnded(state->pid)) {
        return false;
    }
    if (!state->thread_left) {
        state->thread_left = true;
        state->thread_left_at = now;
        return false;
    }
    return now - state->thread_left_at >= kThreadGrace;
}

// In this order: the first that holds ends the work, the later ones are not
// asked.
const struct {
    bool (*holds)(WatchState* state, Clock::time_point now);
    Ending ending;
} kTickChecks[] = {
    {OverProcessorTime, Ending::kOverLimit},
    {PastBackstop, Ending::kOverDeadline},
    {HoldsTooManyTasks, Ending::kTooManyTasks},
    {LeftAThread, Ending::kLeftThread},
};

// Every kTickMilliseconds while a processor-time limit is in force: the
// work is ended on the first of kTickChecks that holds.
void Tick(WatchState* state) {
    const Clock::time_point now = Clock::now();
    if (now < state->next_tick) {
        return;
    }
    state->next_tick = now + std::chrono::milliseconds(kTickMilliseconds);
    if (!state->limited) {
        return;
    }
    state->end.limit_seconds = state->seen.limits.processor_seconds;
    for (const auto& check : kTickChecks) {
        if (check.holds(state, now)) {
            Finish(state, check.ending);
            return;
        }
    }
}

// How the work ended, with the stage and the limits last in force; and
// what of its output the caller did not take, which is dropped now: the
// run ends on time.
WorkEnd Verdict(WatchState* state, bool* unread, bool* line_open) {
    if (state->exit_watch >= 0) {
        close(state->exit_watch);
    }
    *unread = !state->relay.waiting.empty();
    *line_open = state->relay.written_line_open;
    WorkEnd end = state->end;
    end.stage = state->seen.stage;
    end.limit_seconds = state->seen.limits.processor_seconds;
    end.file_bytes = state->seen.limits.file_bytes;
    if (end.deadline_seconds == 0 && state->seen.limits.processor_seconds != kUnlimited) {
        end.deadline_seconds = BackstopSeconds(state->seen.limits.processor_seconds);
    }
    return end;
}

}  // namespace

WorkEnd Watch(pid_t pid, Watched* watched, const WorkLimits& ceiling, bool* unread,
              bool* line_open) {
    WatchState state = StartWatch(pid, watched, ceiling);
    while (SetNextTimeout(&state)) {
        FillPollSet(&state);
        const int ready = poll(state.polled, static_cast<nfds_t>(state.count), state.timeout);
        if (ready < 0 && errno != EINTR) {
            if (state.ended) {
                break;
            }
            state.end.error = errno;
            Finish(&state, Ending::kUnwatchable);
            continue;
        }
        if (state.ended && ready == 0) {
            break;
        }
        for (int i = 0; ready > 0 && i < state.count; ++i) {
            TakeReady(&state, state.polled[i]);
        }
        if (!state.ended && !state.exit_by_pidfd) {
            SeeExitByWait(&state);
        }
        if (!state.ended) {
            Tick(&state);
        }
    }
    return Verdict(&state, unread, line_open);
}
