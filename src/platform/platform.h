#ifndef GPUTRACE_PLATFORM_PLATFORM_H
#define GPUTRACE_PLATFORM_PLATFORM_H

/// The operating-system services the run needs, behind one interface so that
/// the core never sees an operating-system header and tests can replace every
/// service in-process. platform_windows.cpp and platform_posix.cpp each
/// provide SystemPlatform(); the build picks one.

/// A loaded module, opaque to the core.
using ModuleHandle = void*;

/// The address of an exported function, before it is given its real type.
using EntryPointAddress = void (*)();

class Platform {
 public:
  virtual ~Platform() = default;

  /// Loads a module by its Windows file name, e.g. "atiadlxx.dll", with the
  /// platform's own search order. POSIX builds load "libatiadlxx.so" for it.
  /// Returns null when the module cannot be loaded. Modules are never unloaded.
  virtual ModuleHandle LoadModule(const char* moduleName) = 0;

  /// Looks up an exported function by name; null when the module lacks it.
  virtual EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) = 0;

  /// True when a keystroke is waiting in the console's own input (not
  /// standard input). Removes nothing from that input. Without a console
  /// input it is always false.
  virtual bool KeystrokeWaiting() = 0;

  /// Waits for the given number of milliseconds.
  virtual void Sleep(unsigned milliseconds) = 0;

  /// Runs the command interpreter's "pause": waits for a key after its prompt.
  /// Returns at once when there is no interpreter or no console to wait on.
  virtual void Pause() = 0;

  /// Runs the command interpreter's "cls": clears the console window.
  virtual void ClearConsole() = 0;
};

/// The platform of the running process; lives as long as the process.
Platform& SystemPlatform();

#endif  // GPUTRACE_PLATFORM_PLATFORM_H
