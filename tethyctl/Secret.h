// SPDX-License-Identifier: Apache-2.0
// Reading a key or password without showing it.
#pragma once

#include <string>

namespace tethyctl {

// Asks for a secret on the controlling terminal with echo off. Returns false with `error` set
// when there is no terminal or the read fails.
bool promptSecret(const std::string& prompt, std::string& secret, std::string& error);

// The first line of a file, without its line end.
bool readSecretFile(const std::string& path, std::string& secret, std::string& error);

}  // namespace tethyctl
