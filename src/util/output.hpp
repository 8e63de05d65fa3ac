#pragma once
// Standard output shared by the command loop, the printer task and every other task: each text
// is written whole and at once, so scripted sessions see it without delay.
//
// Once the shell's task is named (the node does so at start), standard output has a writer
// task of its own and only the shell ever waits for it: a text from any other task (a test
// packet, a transfer's result) is queued and the task goes on. When nobody reads the output
// and the queue is full, such texts are dropped and counted, and the count is written once the
// output flows again; a closed output (a reader that went away) drops everything quietly until
// the output is reopened on a new reader.

#include <cstdint>
#include <functional>
#include <string_view>

#include "util/clock.hpp"

namespace util {

void Print(std::string_view text);
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The calling task is the shell's: its texts are written before Print returns. Starts the
// writer task.
void MarkShellTask();
// Waits up to `cap` until every text printed before the call has been written (or dropped
// because the output is closed); true when that happened in time.
bool AwaitOutput(Clock::duration cap);

// Other output served by the writer task, so that it needs no task of its own: after each
// WakeOutputTask (and once at the start) the writer task calls `drain`, outside the output's
// lock, and writes what it printed as it writes any other task's texts. `drain` must not wait.
// Needs MarkShellTask first.
void ServeOnOutputTask(std::function<void()> drain);
void WakeOutputTask();

// Standard output is a new reader's (the shell socket's next client): it is written again, and
// a write to the old one that fails afterwards closes nothing.
void ReopenOutput();
// Whether the current reader went away (a write failed since the last reopen).
bool OutputClosed();

// Texts the queue holds at most before others are dropped.
inline constexpr std::size_t kOutputBacklogBytes = 1 << 20;

}  // namespace util
