// SPDX-License-Identifier: Apache-2.0
// The clock-rate and memory-use probes of isptap.
#pragma once

namespace isptap {

// Clock-rate and memory-use probes; each writes its whole text to standard output at once.
class DumpMemory {
  public:
    DumpMemory() = default;
    virtual ~DumpMemory() = default;

    bool printFrequencies();
    bool printMemory();
};

}  // namespace isptap
