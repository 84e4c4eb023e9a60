// The web configuration's loader for a build that has no YAML library
// (Debian has yaml-cpp for Linux but not for the MinGW cross builds): the
// file is refused with a line that says so, rather than read by hand.

#include "exporter/web_config.h"

WebConfigLoad LoadWebConfig(const std::string& path) {
  WebConfigLoad load;
  load.error = path +
               ": this build cannot read a web configuration: it was built without a YAML "
               "library (yaml-cpp)";
  return load;
}
