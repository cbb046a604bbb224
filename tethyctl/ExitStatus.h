// SPDX-License-Identifier: Apache-2.0
// Process exit statuses of tethyctl: the reply's meaning, then sysexits for what a script
// must tell apart (retry later, fix permissions, look at the device).
#pragma once

namespace tethyctl {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitTimeout = 2;
constexpr int kExitOther = 3;
constexpr int kExitUsage = 64;         // EX_USAGE
constexpr int kExitDevice = 74;        // EX_IOERR: any other device error
constexpr int kExitBusy = 75;          // EX_TEMPFAIL: another program holds the port
constexpr int kExitNoPermission = 77;  // EX_NOPERM: the port may not be opened by this user

}  // namespace tethyctl
