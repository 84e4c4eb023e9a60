#include "exporter/exporter.h"

int main(int argc, char* argv[]) {
  return RunExporter(std::vector<std::string>(argv + 1, argv + argc), SystemPlatform());
}
