#include "exporter/http_server.h"

const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kLandingPage[] =
    "<!DOCTYPE html>\n"
    "<html><head><title>gputrace-exporter</title></head>\n"
    "<body><h1>gputrace-exporter</h1>\n"
    "<p>The display library's adapters and temperatures: <a href=\"/metrics\">metrics</a></p>\n"
    "</body></html>\n";
const char kNotFoundText[] = "Not found: try /metrics\n";
