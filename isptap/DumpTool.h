// SPDX-License-Identifier: Apache-2.0
// The run object of isptap: the command line, the choice of action and the one dump exchange
// (request, reply, banners).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DumpClient.h"
#include "DumpMemory.h"
#include "DumpVersion.h"

namespace isptap {

// One run of the tool: parses the command line, then runs one probe or one dump exchange.
class DumpTool {
  public:
    DumpTool() = default;
    DumpTool(const DumpTool&) = delete;
    DumpTool& operator=(const DumpTool&) = delete;

    // Exit status: 1 on success, 0 when output could not be written, 0 after --help.
    int runCommandLine(int argc, char** argv);

    void buildRequest(const std::vector<std::string>& modules,
                      const std::vector<std::string>& arguments);
    // Whether a connection was made shows only in the send that follows.
    void connectService();
    bool sendRequest();
    bool receiveReply();
    bool printDump();
    bool writeReply(int fd, const char* name);

    static constexpr const char* kServiceUri = "tcp://127.0.0.1:4894";
    static constexpr int kRequestType = 5;
    static constexpr int kRequestPayloadSize = 1024;

  private:
    // calloc'd: a large announced length costs no page until the body arrives.
    struct FreeBytes {
        void operator()(unsigned char* bytes) const { free(bytes); }
    };

    DumpClient client;
    DumpVersion versionProbe;
    DumpMemory memoryProbe;
    std::unique_ptr<unsigned char[], FreeBytes> replyBuffer;
    char serviceName[256] = {};
    uint32_t replyLength = 0;
    uint32_t replyTag = 0;
    std::string request;
    std::string uriName = "dump";
    bool moduleMode = true;
    bool wantVersion = false;
    bool wantVersionList = false;
    bool wantFreq = false;
    bool wantMem = false;
};

}  // namespace isptap
