#ifndef GPUTRACE_PLATFORM_STANDARD_DESCRIPTORS_POSIX_H
#define GPUTRACE_PLATFORM_STANDARD_DESCRIPTORS_POSIX_H

/// Gives each of the standard descriptors 0 to 2 that whoever started the
/// program left closed the null device instead. Otherwise the next file
/// opened (Ati.log, a textfile) would take its number, and what is meant
/// for the console or standard error would land in that file. Called first
/// thing in a POSIX main().
void OpenClosedStandardDescriptors();

#endif  // GPUTRACE_PLATFORM_STANDARD_DESCRIPTORS_POSIX_H
