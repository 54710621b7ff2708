#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "host/exec.h"
#include "host/http_client.h"

namespace zz::maintenance {

struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};
// "v2.1" reads as 2.1.0, "2.1.0-beta" as 2.1.0; a part without leading digits is 0.
Version parseVersion(std::string_view text);
// Whether candidate is a later release than current; everything is later than "" and "dev".
bool isNewer(std::string_view candidate, std::string_view current);

// What the admin sees before installing.
struct UpdateInfo {
  bool Available = false;
  std::string CurrentVer;
  std::string LatestVer;
  std::string Changelog;
  std::int64_t BundleSize = 0;
  std::string Error;

  nlohmann::ordered_json toJSON() const;
};

// The state of the current or last installation.
struct UpdateProgress {
  std::string Status;
  std::string Stage;
  int Percent = 0;
  std::string Message;
  std::string Error;

  nlohmann::ordered_json toJSON() const;
};

struct UpdaterOptions {
  std::string currentVer;
  std::string board;
  // The update server: scheme and host, no trailing slash.
  std::string server;
  // Ed25519 key (base64 of its 32 bytes) that must have signed the manifest; empty: unsigned.
  std::string publicKey;
  std::string installDir = "/opt/zovadido";
  std::string initScript = "/etc/init.d/zovadido";
  // Where bundles are downloaded to; empty: the system's temporary directory.
  std::string tempDir;
};

// Installs releases of the gateway from its update server: the manifest names a bundle per
// board, which is checked against its SHA-256 digest and unpacked over the installation, the
// running executable kept as zovadido.prev for a rollback. Documents are fetched within 15 s;
// bundles within 10 minutes, given up when slower than 1 KiB/s for a minute.
class Updater {
 public:
  Updater(UpdaterOptions options, host::HttpClient& http, host::CommandRunner& runner = host::systemRunner());
  ~Updater();

  UpdateInfo CheckUpdate();
  // Installs a release of the manifest (not necessarily a newer one) and restarts the service.
  Result<> InstallUpdate(const std::string& version);
  // InstallUpdate on a thread of its own; refused at once while an installation runs.
  // onFailure receives the error of an installation that failed.
  Result<> StartInstall(const std::string& version, std::function<void(const Error&)> onFailure);
  UpdateProgress Progress() const;
  Result<> Rollback();

  const std::string& manifestURL() const { return manifestURL_; }
  bool signedUpdates() const { return !options_.publicKey.empty(); }

 private:
  struct Manifest;
  Result<Manifest> fetchManifest(bool checkStatus);
  Result<> install(const std::string& version);
  Result<std::int64_t> extractBundle(const std::string& path);
  Result<> restartService();
  void stage(const char* status, const char* message, int percent);
  Error failInstall(Error error);
  Error failInstall(std::string message) { return failInstall(Error(std::move(message))); }

  const UpdaterOptions options_;
  host::HttpClient& http_;
  host::CommandRunner& runner_;
  const std::string storageBase_;
  const std::string manifestURL_;

  mutable std::mutex mu_;
  UpdateProgress progress_;  // guarded by mu_
  bool busy_ = false;        // guarded by mu_
  std::thread worker_;       // guarded by mu_
};

}  // namespace zz::maintenance
