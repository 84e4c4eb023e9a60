// The web configuration in force: loaded again when the file, or a TLS
// file it names, changes; the old one kept when the new one is bad.

#include <cstdio>
#include <utility>

#include "exporter/web_config.h"

std::unique_ptr<WebConfigHolder> WebConfigHolder::Open(const std::string& path, std::string& error,
                                                       std::chrono::milliseconds recheckInterval) {
  std::unique_ptr<WebConfigHolder> holder(new WebConfigHolder(path, recheckInterval));
  const std::string before = FileStatus(path);
  WebConfigLoad load = LoadWebConfig(path);
  if (!load.config) {
    error = load.error;
    return nullptr;
  }
  holder->loaded_.auth = std::make_shared<BasicAuth>(load.config->basicAuthUsers);
  holder->fileStatus_ = holder->StatusOfFiles(before, load.config.get());
  holder->loaded_.config = std::move(load.config);
  holder->lastCheck_ = std::chrono::steady_clock::now();
  return holder;
}

WebConfigHolder::WebConfigHolder(std::string path, std::chrono::milliseconds recheckInterval)
    : path_(std::move(path)), recheckInterval_(recheckInterval) {}

// The status of the configuration file (taken before it was read, so that
// a change while it is read is seen at the next look) and of the TLS files
// it names: a certificate replaced on its own is taken too.
std::string WebConfigHolder::StatusOfFiles(const std::string& fileStatus,
                                           const WebConfig* config) const {
  std::string status = fileStatus;
  if (config != nullptr && config->tlsEnabled) {
    status += "|" + FileStatus(config->tls.certFile) + "|" + FileStatus(config->tls.keyFile) + "|" +
              FileStatus(config->tls.clientCaFile);
  }
  return status;
}

WebConfigHolder::Loaded WebConfigHolder::Refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCheck_ < recheckInterval_) {
    return loaded_;
  }
  lastCheck_ = now;
  const std::string before = FileStatus(path_);
  const std::string status = StatusOfFiles(before, loaded_.config.get());
  if (status == fileStatus_) {
    return loaded_;
  }
  fileStatus_ = status;
  WebConfigLoad load = LoadWebConfig(path_);
  if (!load.config) {
    std::fprintf(stderr, "gputrace-exporter: keeping the web configuration in force: %s\n",
                 load.error.c_str());
    return loaded_;
  }
  fileStatus_ = StatusOfFiles(before, load.config.get());
  loaded_.auth = std::make_shared<BasicAuth>(load.config->basicAuthUsers);
  loaded_.config = std::move(load.config);
  return loaded_;
}

std::shared_ptr<const WebConfig> WebConfigHolder::Current() { return Refresh().config; }

bool WebConfigHolder::Authorizes(std::string_view authorization) {
  const Loaded loaded = Refresh();
  return loaded.config->basicAuthUsers.empty() || loaded.auth->Allows(authorization);
}
