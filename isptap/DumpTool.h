#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DumpClient.h"
#include "DumpMemory.h"
#include "DumpVersion.h"

// One run of the tool: parses the command line, then runs one probe or one dump exchange.
class DumpTool {
  public:
    DumpTool();
    DumpTool(const DumpTool&) = delete;
    DumpTool& operator=(const DumpTool&) = delete;
    ~DumpTool();

    // Exit status: 1 on success, 0 when output could not be written, 0 after --help.
    int runCommandLine(int argc, char** argv);

    bool buildRequest(const std::vector<std::string>& modules,
                      const std::vector<std::string>& arguments);
    bool connectService();
    bool sendRequest();
    bool receiveReply();
    bool printDump();
    bool writeReply(int fd, const char* name);

    const std::string& requestText() const { return request; }
    const char* service() const { return serviceName; }

    static constexpr const char* kServiceUri = "tcp://127.0.0.1:4894";
    static constexpr int kRequestType = 5;
    static constexpr int kRequestPayloadSize = 1024;

  private:
    void releaseReply();

    std::unique_ptr<DumpClient> client;
    std::unique_ptr<DumpVersion> versionProbe;
    std::unique_ptr<DumpMemory> memoryProbe;
    unsigned char* replyBuffer = nullptr;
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
