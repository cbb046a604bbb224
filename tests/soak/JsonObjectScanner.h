// SPDX-License-Identifier: Apache-2.0
// Finds where a JSON object that arrives byte by byte ends, without parsing it: braces count
// only outside strings, and inside a string a backslash escapes the next byte, '"' included.
#pragma once

namespace peer {

class JsonObjectScanner {
  public:
    // Takes the next byte; true once it closed the outermost object.
    bool feed(char c) {
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            return false;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}') {
            return --depth_ <= 0;  // a stray '}' ends it too: the comparison reports it
        }
        return false;
    }

  private:
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

}  // namespace peer
