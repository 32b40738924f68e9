// Copyright (c) 2026 The orbcam-debug Authors.

#include <fcntl.h>
#include <host/Host.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/Properties.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/Descriptors.h"

namespace {

using PropertyMap = std::map<std::string, std::string>;

std::mutex gPropertiesMutex;
std::shared_ptr<const PropertyMap> gProperties;  // guarded by gPropertiesMutex

// strerror, thread-safe (the GNU strerror_r).
std::string errorText(int error) {
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof(buffer));
}

// The whole content of the regular file `path`, or nothing (with a warning on
// stderr). Opened without blocking and checked before it is read, so that a
// FIFO or a device named by mistake is refused instead of waited on.
std::optional<std::string> readRegularFile(const char* path) {
  const orbcam::base::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    std::fprintf(stderr, "properties: %s: cannot open: %s\n", path, errorText(errno).c_str());
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fprintf(stderr, "properties: %s: not a regular file; no properties read\n", path);
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "properties: %s: cannot read: %s\n", path, errorText(errno).c_str());
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

std::shared_ptr<const PropertyMap> readPropertyFile() {
  auto properties = std::make_shared<PropertyMap>();
  // Read under gPropertiesMutex or before threads start; nothing here sets it.
  const char* path = std::getenv("ORBCAM_PROPERTIES");  // NOLINT(concurrency-mt-unsafe)
  if (path == nullptr || *path == '\0') return properties;
  const std::optional<std::string> content = readRegularFile(path);
  if (!content) return properties;
  std::istringstream in(*content);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "properties: %s:%d: malformed line skipped\n", path, number);
      continue;
    }
    (*properties)[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return properties;
}

std::shared_ptr<const PropertyMap> properties() {
  std::lock_guard<std::mutex> lock(gPropertiesMutex);
  if (!gProperties) gProperties = readPropertyFile();
  return gProperties;
}

int copyValue(char* value, const char* source, size_t length) {
  const size_t kept = length < static_cast<size_t>(VIVez::Utils::Properties::kPropertyValueMax - 1)
                          ? length
                          : static_cast<size_t>(VIVez::Utils::Properties::kPropertyValueMax - 1);
  std::memcpy(value, source, kept);
  value[kept] = '\0';
  return static_cast<int>(kept);
}

}  // namespace

namespace VIVez {
namespace Utils {
namespace Properties {

int property_get(const char* key, char* value, const char* defaultValue) {
  if (value == nullptr) return 0;
  const std::shared_ptr<const PropertyMap> all = properties();
  if (key != nullptr) {
    const auto it = all->find(key);
    if (it != all->end()) return copyValue(value, it->second.data(), it->second.size());
  }
  if (defaultValue == nullptr) defaultValue = "";
  return copyValue(value, defaultValue, std::strlen(defaultValue));
}

}  // namespace Properties
}  // namespace Utils
}  // namespace VIVez

namespace orbcam {
namespace host {

void reloadProperties() {
  std::shared_ptr<const PropertyMap> next = readPropertyFile();
  std::lock_guard<std::mutex> lock(gPropertiesMutex);
  gProperties.swap(next);
}

}  // namespace host
}  // namespace orbcam
