#include "exporter/exporter.h"
#include "platform/standard_descriptors_posix.h"

int main(int argc, char* argv[]) {
  OpenClosedStandardDescriptors();
  return RunExporter(std::vector<std::string>(argv + 1, argv + argc), SystemPlatform());
}
