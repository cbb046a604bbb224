// SPDX-License-Identifier: Apache-2.0
// Every public header compiles on its own.
#include "tethy/Capture.h"
#include "tethy/Frames.h"
#include "tethy/Monitor.h"
#include "tethy/Peer.h"
#include "tethy/Ports.h"
