// SPDX-License-Identifier: Apache-2.0
// Finds where a JSON object that arrives byte by byte ends, without parsing it: braces count
// only outside strings, and inside a string a backslash escapes the next byte, '"' included.
#pragma once

#include "Link.h"

namespace peer {

class JsonObjectScanner {
  public:
    // Takes the next byte; true once it closed the outermost object.
    bool feed(char c) {
        const char bracket = brackets_.next(c);
        if (bracket == '{') {
            ++depth_;
        } else if (bracket == '}') {
            return --depth_ <= 0;  // a stray '}' ends it too: the comparison reports it
        }
        return false;
    }

  private:
    int depth_ = 0;
    tethy::protocol::JsonBrackets brackets_;
};

}  // namespace peer
