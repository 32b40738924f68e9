// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: the directory of the socket, checked on
// a descriptor of its own and used through it, so that what is checked is
// what the socket is bound in.

#ifndef ORBCAM_ENDPOINT_SOCKETDIRECTORY_H_
#define ORBCAM_ENDPOINT_SOCKETDIRECTORY_H_

#include <string>

#include "platform/base/Descriptors.h"

namespace orbcam::debug::endpoint {

// Opens `directory` as an O_PATH descriptor at 3 or above once it passes
// the checks of checkDirectory(), made on the descriptor; made with mode
// 0700 whatever the umask when it is missing and `create` is set. An
// invalid descriptor, with the reason in `*error`, otherwise.
base::UniqueFd openDirectory(const std::string& directory, bool create, std::string* error);

// The path of `name` in the directory open as `directoryFd`, through the
// descriptor: it names that directory wherever it is now, never one looked
// up again by its path.
std::string pathInDirectory(int directoryFd, const std::string& name);

}  // namespace orbcam::debug::endpoint

#endif  // ORBCAM_ENDPOINT_SOCKETDIRECTORY_H_
