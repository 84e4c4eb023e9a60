#ifndef GPUTRACE_PLATFORM_TERMINAL_POSIX_H
#define GPUTRACE_PLATFORM_TERMINAL_POSIX_H

#include <cstddef>

/// The console of a POSIX process: keys from the controlling terminal
/// (/dev/tty, not standard input) in single-key mode, the waits of the live
/// display and the interrupts that cut them short, the alternate screen of a
/// terminal on standard output, and job control. What the process takes of
/// the terminal (its mode, the alternate screen) it gives back as it found it
/// on every way out: the last clear, the end of the process, a second
/// interrupt, Ctrl+\, a crash, and a stop (Ctrl+Z; SIGTSTP, SIGTTIN, SIGTTOU),
/// after which a continue takes it again. The functions below are
/// Platform's operations of the same names for POSIX (see platform.h); all
/// run on the main thread but GiveBack() and WriteFully().
namespace terminal {

bool KeystrokeWaiting();
void Sleep(unsigned milliseconds);
void Pause();
void Clear();
void CatchInterrupts();
bool Interrupted();

/// Gives the terminal back as the process found it: the main screen (with
/// the cursor where it was) and the mode. Only when the process is in the
/// terminal's foreground: a background process would change the shell's
/// terminal. Async-signal-safe, for a crash handler before it writes.
void GiveBack();

/// Writes all `length` bytes unless the descriptor fails; a write cut short
/// by a signal is carried on. Async-signal-safe.
void WriteFully(int fd, const char* text, std::size_t length);

}  // namespace terminal

#endif  // GPUTRACE_PLATFORM_TERMINAL_POSIX_H
