#include "supervisor/relay.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "messages/messages.h"
#include "supervisor/supervised_run.h"

namespace {

// The bytes waiting for `descriptor` after all that waits already.
std::string* WaitingFor(Relay* relay, int descriptor) {
    if (relay->waiting.empty() || relay->waiting.back().descriptor != descriptor) {
        relay->waiting.push_back(Segment{descriptor, std::string(), 0});
    }
    return &relay->waiting.back().bytes;
}

// Holds `length` bytes from a stream for `descriptor` as they are, or in
// their visible form for a terminal.
void HoldShown(Relay* relay, int descriptor, const char* bytes, size_t length) {
    const int stream = descriptor == STDOUT_FILENO ? 0 : 1;
    std::string* waiting = WaitingFor(relay, descriptor);
    if (relay->terminal[stream]) {
        ShowControls(&relay->text[stream], bytes, length, waiting);
    } else {
        waiting->append(bytes, length);
    }
}

}  // namespace

Relay StartRelay() {
    Relay relay{};
    relay.terminal[0] = isatty(STDOUT_FILENO) == 1;
    relay.terminal[1] = isatty(STDERR_FILENO) == 1;
    relay.text[0] = kTerminalTextStart;
    relay.text[1] = kTerminalTextStart;
    return relay;
}

void EndStream(Relay* relay, int descriptor) {
    const int stream = descriptor == STDOUT_FILENO ? 0 : 1;
    if (relay->terminal[stream] && relay->text[stream].held > 0) {
        EndTerminalText(&relay->text[stream], WaitingFor(relay, descriptor));
    }
}

void RelayBytes(Relay* relay, int descriptor, const char* bytes, size_t length) {
    if (relay->printed > kMostPrinted) {
        return;
    }
    const uint64_t room = kMostPrinted - relay->printed;
    const size_t passed = length < room ? length : static_cast<size_t>(room);
    HoldShown(relay, descriptor, bytes, passed);
    relay->printed += passed;
    if (passed > 0) {
        relay->line_open = bytes[passed - 1] != '\n';
    }
    if (passed < length) {
        relay->printed = kMostPrinted + 1;
        EndStream(relay, STDOUT_FILENO);
        EndStream(relay, STDERR_FILENO);
        std::string* waiting = WaitingFor(relay, STDOUT_FILENO);
        if (relay->line_open) {
            waiting->push_back('\n');
        }
        ReportPrintedTooMuch(waiting);
    }
}

void WriteWaiting(Relay* relay) {
    Segment& next = relay->waiting.front();
    const size_t left = next.bytes.size() - next.written;
    const ssize_t done =
        write(next.descriptor, next.bytes.data() + next.written, left < PIPE_BUF ? left : PIPE_BUF);
    if (done > 0) {
        next.written += static_cast<size_t>(done);
        if (next.descriptor == STDOUT_FILENO) {
            relay->written_line_open = next.bytes[next.written - 1] != '\n';
        }
    }
    if ((done < 0 && errno != EINTR && errno != EAGAIN) || next.written == next.bytes.size()) {
        relay->waiting.pop_front();
    }
}
