#ifndef GPUTRACE_SIMULATED_DISPLAY_LIBRARY_JOURNAL_H
#define GPUTRACE_SIMULATED_DISPLAY_LIBRARY_JOURNAL_H

/// The call journal: when the environment variable GPUTRACE_SIM_JOURNAL names
/// a file, each entry-point call appends one line to it, so tests can check
/// which calls the program made, how often and in which order.

#include <string>

namespace simulated {

/// True when a journal file is named.
bool JournalKept();

/// Appends `line` and a line feed to the journal file, if one is named. The
/// file is opened and closed around every line so that nothing is lost when
/// the program dies.
void AppendJournalLine(const std::string& line);

}  // namespace simulated

#endif  // GPUTRACE_SIMULATED_DISPLAY_LIBRARY_JOURNAL_H
