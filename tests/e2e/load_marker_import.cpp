// Linked into a stand-in for the vendor's library so that it imports the
// load marker (load_marker.cpp), as the vendor's library imports DLLs of the
// system folder: the stand-in's imports must come from its own folder and
// the system folder, never from beside the program that loads it.

extern "C" __declspec(dllimport) int GPUTRACE_Load_Marker();

extern "C" __declspec(dllexport) int GPUTRACE_Uses_Load_Marker() { return GPUTRACE_Load_Marker(); }
