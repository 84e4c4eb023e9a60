#ifndef GPUTRACE_EXPORTER_TEXTFILE_H
#define GPUTRACE_EXPORTER_TEXTFILE_H

/// gputrace.prom in a folder that a textfile collector reads. Every write
/// goes to a new file beside it, whose name does not end in ".prom" (a
/// collector passes it over), created for this write alone and never through
/// a link, flushed to the disk, then renamed over gputrace.prom: a reader
/// sees the old file or the new one, never half of one. One file per
/// system.

#include <string>
#include <string_view>

class Textfile {
 public:
  /// `directory` as given on the command line (UTF-8).
  explicit Textfile(std::string directory);
  ~Textfile() = default;
  Textfile(const Textfile&) = delete;
  Textfile& operator=(const Textfile&) = delete;

  /// Whether a file can be written in the folder, tried by creating and
  /// removing one: empty when it can, otherwise the system's reason.
  std::string CheckFolder() const;

  /// Replaces gputrace.prom by `content`. On failure gputrace.prom stays as
  /// it was, the new file is removed, and the system's reason is returned;
  /// empty on success.
  std::string Write(std::string_view content) const;

  /// Removes gputrace.prom, so that no stale values outlive the program.
  void Remove() const;

  /// "DIRECTORY/gputrace.prom", for messages.
  const std::string& Path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
  std::string temporaryPath_;
};

#endif  // GPUTRACE_EXPORTER_TEXTFILE_H
