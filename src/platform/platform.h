#ifndef GPUTRACE_PLATFORM_PLATFORM_H
#define GPUTRACE_PLATFORM_PLATFORM_H

/// The operating-system services the run needs, behind one interface so that
/// the core never sees an operating-system header and tests can replace every
/// service in-process. platform_windows.cpp and platform_posix.cpp each
/// provide SystemPlatform(); the build picks one.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

/// A loaded module, opaque to the core.
using ModuleHandle = void*;

/// The address of an exported function, before it is given its real type.
using EntryPointAddress = void (*)();

/// Why Platform::OpenOwnFile() gave no file.
enum class OwnFileRefusal {
  kNone,          ///< It is open.
  kSystem,        ///< The system could not open it; errno says why.
  kInUse,         ///< Another process holds it.
  kSymbolicLink,  ///< The name is a symbolic link (on Windows any link-type reparse point).
  kOtherNames,    ///< The file has other names as well (hard links).
  kNotAFile,      ///< It is not a regular file (a named pipe, a device).
};

class Platform {
 public:
  virtual ~Platform() = default;

  /// Loads a module by its Windows file name, e.g. "atiadlxx.dll": on Windows
  /// from the program's own folder, else from the system folder, by full
  /// path and with its imports from its own folder and the system folder,
  /// never from the current folder or the PATH. POSIX builds load
  /// "libatiadlxx.so" for it with the dynamic loader's search. Returns null
  /// when the module cannot be loaded. Modules are never unloaded.
  virtual ModuleHandle LoadModule(const char* moduleName) = 0;

  /// Looks up an exported function by name; null when the module lacks it.
  virtual EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) = 0;

  /// The loader's own reason why the last LoadModule() failed, naming the
  /// module as it was looked for, e.g. "libatiadlxy.so: cannot open shared
  /// object file: No such file or directory", or on Windows
  /// "atiadlxy.dll: The specified module could not be found in C:\Tools or
  /// C:\Windows\system32" (the folders looked in), with no full stop at its
  /// end; empty after a success.
  virtual std::string ModuleLoadFailure() = 0;

  /// The full path of a loaded module's file, as the system reports it,
  /// its folder named without "." or ".." parts; empty when the system
  /// cannot tell.
  virtual std::string ModulePath(ModuleHandle module) = 0;

  /// Where this build's user documentation explains a run that stops
  /// early, as the line on standard error points to it, e.g.
  /// "see DIAGNOSTICS in gputrace(1)".
  virtual const char* EarlyStopHelp() = 0;

  /// True when a keystroke is waiting in the console's own input (not
  /// standard input). Removes nothing from that input. Without a console
  /// input it is always false. On a POSIX terminal the keystroke last seen
  /// waiting is taken when the process ends, so that it never lands on the
  /// shell's command line; a Windows console keeps it. A POSIX terminal is
  /// in single-key mode from the first of these calls or Pause() until the
  /// process ends; a stop gives the terminal its own mode back and a
  /// continue in the foreground takes single-key mode again.
  virtual bool KeystrokeWaiting() = 0;

  /// Waits for the given number of milliseconds, or less once Interrupted().
  /// It also ends as soon as a keystroke is waiting, without taking it, so
  /// that the next KeystrokeWaiting() sees it at once: on a POSIX terminal,
  /// and on a Windows console, whose other input (mouse, focus, key releases,
  /// modifiers alone) neither ends the wait nor is taken. On a POSIX terminal
  /// it ends too when the process is continued after a stop, so that what
  /// follows is drawn at once. Without a console input it waits the whole
  /// time.
  virtual void Sleep(unsigned milliseconds) = 0;

  /// Runs the command interpreter's "pause": waits for a key after its prompt
  /// and consumes that one key. Returns at once when there is no interpreter
  /// or no console to wait on, and early once Interrupted(). On Windows the
  /// interpreter is the system folder's cmd.exe, whatever COMSPEC says. On a POSIX
  /// terminal a process in the background stops before it takes the
  /// terminal, until it is brought to the foreground, and the prompt is shown
  /// again after a stop.
  virtual void Pause() = 0;

  /// Runs the command interpreter's "cls": clears the console window. On a
  /// POSIX terminal whose TERM is set and is not "dumb", the first clear
  /// switches to the terminal's alternate screen, which keeps what is drawn
  /// there out of the terminal's history, and the first clear after
  /// KeystrokeWaiting() or Interrupted() has returned true switches back to
  /// the main screen instead, which shows again what it showed before. Every
  /// other way out of the process, and a stop (Ctrl+Z), switches back too;
  /// continuing switches to the alternate screen again. Standard output that
  /// is not a terminal gets nothing, and nor does a terminal whose foreground
  /// is another process group's (a start in the background). On Windows it
  /// runs the system folder's cmd.exe, returns early once Interrupted(), and
  /// clears nothing after that.
  virtual void ClearConsole() = 0;

  /// From this call on, the first interrupt of the process (Ctrl+C,
  /// Ctrl+Break, a closed console window, SIGINT, SIGTERM, SIGHUP) no longer
  /// ends it: it makes Interrupted() true and cuts Pause() and Sleep() short,
  /// so the run can finish its log. A second interrupt ends the process at
  /// once in the platform's default way. When the interrupt is the console
  /// window closing, the process is held until it exits by itself.
  virtual void CatchInterrupts() = 0;

  /// True once an interrupt has arrived after CatchInterrupts().
  virtual bool Interrupted() = 0;

  /// True when standard output is an interactive console or terminal.
  virtual bool StandardOutputIsConsole() = 0;

  /// Writes one message of Western code page text with "\n" line ends to
  /// that console or terminal, whole, in one call to the system, so that it
  /// appears in one piece. Every byte 0xB0 (the Western degree sign) shows as
  /// a degree sign: where the console would show that byte as something else,
  /// the text goes out in the console's own encoding. Nothing else may be
  /// held back in the standard output stream's buffer when this is called.
  virtual void WriteConsoleMessage(std::string_view text) = 0;

  /// From this call on, a crash of the process (an access violation; SIGSEGV,
  /// SIGBUS, SIGILL, SIGFPE, or SIGABRT from a library that aborts) while a
  /// display-library call is in progress ends with one line naming that call,
  /// written to `log` (unless null, with CR LF) and to standard error; then
  /// the process ends as the crash would have ended it. `log`'s own buffer
  /// must be empty at every library call.
  virtual void ReportLibraryCrashes(std::FILE* log) = 0;

  /// Names the display-library call now in progress for that report: its
  /// entry point and the adapter position it is about (-1 for none); a null
  /// entry point when no call is in progress.
  virtual void SetLibraryCallInProgress(const char* entryPoint, std::int32_t position) = 0;

  /// Opens the file at `path` for writing in binary mode, creating it when
  /// missing, takes it for this process alone, and only then empties it, so
  /// that while it is open another run of gputrace can neither empty it nor
  /// write over it; anyone may still read it. On Windows no other process
  /// may open it for writing; on POSIX it holds an exclusive flock() lock,
  /// which binds those who lock too (a file system without locks gets the
  /// file unlocked, as before). It is never written through a link: a name
  /// that is a symbolic link (on Windows any link-type reparse point: a
  /// synced folder's placeholder is opened through its filter), a file with
  /// other names (hard links) or anything but a regular file is refused
  /// before anything is emptied. It is not handed on to child processes.
  /// Returns null when it cannot be opened, with `refusal` saying why (and
  /// errno the system's reason for OwnFileRefusal::kSystem).
  virtual std::FILE* OpenOwnFile(const char* path, OwnFileRefusal& refusal) = 0;
};

/// The platform of the running process; lives as long as the process.
Platform& SystemPlatform();

#endif  // GPUTRACE_PLATFORM_PLATFORM_H
