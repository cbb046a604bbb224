// SPDX-License-Identifier: Apache-2.0
// Finds the bytes of key members in the JSON text of one direction of the link, so that a
// trace can show everything else. Internal to the library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tethy {
namespace peer {

// Follows the bytes of one direction as they come, however they are split into reads: a string
// value whose member name is a key member (protocol/Link.h) is secret, its quotes are not.
// Member names are compared as JSON decodes them, so "\u0070sk" is psk as well.
class SecretMask {
  public:
    // One flag per byte: true for a byte of a key's value.
    std::vector<bool> next(const std::string& bytes);
    // A new request: what came before has no bearing on it.
    void reset() { *this = SecretMask(); }

  private:
    enum class State { Outside, InName, AfterName, AfterColon, InValue };
    void endString();

    State state_ = State::Outside;
    bool escaped_ = false;
    int hexLeft_ = -1;  // digits of a \u escape still to come
    unsigned hex_ = 0;
    bool secretValue_ = false;
    bool lastNameSecret_ = false;
    std::string name_;  // the string being read, decoded, cut to a name's length
};

}  // namespace peer
}  // namespace tethy
