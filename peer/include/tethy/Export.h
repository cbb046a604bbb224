// SPDX-License-Identifier: Apache-2.0
// Marks what the shared library exports: everything else in it is hidden.
#pragma once

#if defined(__GNUC__)
#define TETHY_PEER_API __attribute__((visibility("default")))
#else
#define TETHY_PEER_API
#endif
