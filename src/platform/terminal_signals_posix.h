#ifndef GPUTRACE_PLATFORM_TERMINAL_SIGNALS_POSIX_H
#define GPUTRACE_PLATFORM_TERMINAL_SIGNALS_POSIX_H

#include <csignal>

/// The signals that the POSIX console answers, by what each does to the run.
/// Every signal whose default action ends the process is here, so that none
/// ends it with the terminal still taken; SIGPIPE is not (the platform
/// ignores it, so that a reader of standard output that goes away costs
/// neither the run nor the log's summary). A signal ignored when the process
/// starts (nohup, a background job of a shell without job control) stays
/// ignored.
///
/// Which thread receives what: a signal sent to the process may land on any
/// thread that does not hold it back, a display library's own threads
/// included. Every handler of the terminal layer that finds itself on another
/// thread sends its signal on to the main thread and returns, so the terminal
/// and the flags that say what is taken of it are only ever changed on the
/// main thread, where a held region keeps every handler out. The crash
/// signals are the exception: a fault is the faulting thread's own, and its
/// handler runs there.
namespace terminal {

/// End the run with its summary once CatchInterrupts() has been called (the
/// second one ends it at once); before that they end it at once.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// End the process at once, as their default action does, after the
/// terminal has been given back.
inline constexpr int kEndSignals[] = {
    SIGQUIT,    // Ctrl+backslash
    SIGUSR1,    // the two that only ever come from kill
    SIGUSR2,    //
    SIGALRM,    // timers left behind
    SIGVTALRM,  //
    SIGPROF,    //
    SIGXCPU,    // a limit of CPU time (ulimit -t)
    SIGXFSZ,    // a limit of file size (ulimit -f) that Ati.log reaches
    SIGSYS,     // a system call that a filter refuses
    SIGTRAP,    // a breakpoint with no debugger to take it
#ifdef SIGPOLL
    SIGPOLL,  // Linux's own from here on
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

/// Stop the process on its terminal's behalf (Ctrl+Z; reading or setting the
/// terminal from the background) after the terminal has been given back;
/// SIGCONT takes again what the stop gave back.
inline constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

/// A crash: reported by the platform, which gives the terminal back first.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

/// Every signal above and SIGCONT: what each handler holds back while it
/// runs (but its own, where the next one must end the process), and what the
/// main thread holds back while it changes what it has taken of the terminal.
sigset_t HandledSignals();

}  // namespace terminal

#endif  // GPUTRACE_PLATFORM_TERMINAL_SIGNALS_POSIX_H
