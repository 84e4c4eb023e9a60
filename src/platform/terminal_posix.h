#ifndef GPUTRACE_PLATFORM_TERMINAL_POSIX_H
#define GPUTRACE_PLATFORM_TERMINAL_POSIX_H

#include <cstddef>

/// The console of a POSIX process: keys from the controlling terminal
/// (/dev/tty, not standard input) in single-key mode, the waits of the live
/// display and the interrupts that cut them short, the alternate screen of a
/// terminal on standard output, and job control. What the process takes of
/// the terminal (its mode, the alternate screen) it gives back as it found it
/// on every way out: the last clear, the end of the process, every signal
/// that ends it (see terminal_signals_posix.h), a crash, and a stop (Ctrl+Z;
/// SIGTSTP, SIGTTIN, SIGTTOU), after which a continue takes again what the
/// stop gave back. A terminal whose foreground is another process group's
/// (a start in the background without a shell to bring it to the
/// foreground) is left alone: no single-key mode, no alternate screen and no
/// clears, only the messages. The functions below are Platform's operations
/// of the same names for POSIX (see platform.h); all run on the main thread
/// but GiveBack() and WriteInHandler().
namespace terminal {

/// Takes over the signals of terminal_signals_posix.h but those ignored at
/// start. Called once on the main thread, before anything else of this
/// layer and before the display library is loaded.
void InstallSignalHandlers();

bool KeystrokeWaiting();
void Sleep(unsigned milliseconds);
void Pause();
void Clear();
void CatchInterrupts();
bool Interrupted();

/// Gives the terminal back as the process found it, for good: the mode and
/// then, best effort, the main screen (with the cursor where it was). Only
/// when the process is in the terminal's foreground: a background process
/// would change the shell's terminal. Then lets the signals of
/// terminal_signals_posix.h through, which find nothing more to give back.
/// Async-signal-safe, for a crash handler before it writes.
void GiveBack();

/// Writes all `length` bytes unless the descriptor fails; a write cut short
/// by a signal is carried on. For the main thread.
void WriteFully(int fd, const char* text, std::size_t length);

/// Writes what the descriptor takes of `length` bytes; a write cut short by
/// a signal is not carried on, so that the next signal can end the process.
/// Async-signal-safe, for a signal handler.
void WriteInHandler(int fd, const char* text, std::size_t length);

}  // namespace terminal

#endif  // GPUTRACE_PLATFORM_TERMINAL_POSIX_H
