// SPDX-License-Identifier: Apache-2.0
// The command line of isptap and the order of the dump exchange.
#include "DumpTool.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace isptap {

namespace {

// Parses the command line, then either runs a local probe or carries out one exchange with the
// dump service. For the exchange, the remaining words become a small JSON text, which is sent
// inside a fixed-size payload; the reply is kept in replyBuffer until printDump writes it between
// two banners. The steps share their data through members, so buildRequest must precede
// sendRequest, and connectService must precede both sending and receiving.
const char kUsage[] =
    "usage: \n"
    "         isptap [moudle] [moudle ARGS] [--uri uriName] [uri ARGS] \n"
    "         --help: shows this help\n"
    "         --uri uriName: register service base on uriName \n"
    "         [uri ARGS]: optionally passing ARGS to service \n"
    "         moudle [moudle ARGS]: dumps only module, optionally passing ARGS to it\n";

void printUsage() {
    fputs(kUsage, stderr);
}

// A failure to write a banner is not reported: only the body decides the outcome.
void writeBanner(const char* title, const char* name) {
    std::string banner(79, '-');
    banner += '\n';
    banner += title;
    banner += name;
    banner += ":\n";
    writeAll(STDOUT_FILENO, banner.data(), banner.size());
}

}  // namespace

int DumpTool::runCommandLine(int argc, char** argv) {
    // The list-all name must not share a prefix with "version", or "--ver" would be ambiguous.
    static const option kOptions[] = {
        {"uri", required_argument, nullptr, 0},
        {"version", no_argument, nullptr, 0},
        {"list", no_argument, nullptr, 0},
        {"freq", no_argument, nullptr, 0},
        {"mem", no_argument, nullptr, 0},
        {"help", no_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its position in a global; this starts it at the first argument.
    optind = 1;
    for (;;) {
        int index = -1;
        // The "+" stops parsing at the first word that is not an option, so in "isptap NAME
        // --freq" the last word is an argument for the module.
        int result = getopt_long(argc, argv, "+", kOptions, &index);
        if (result == -1) {
            break;
        }
        // Each table entry returns 0 and is told apart by index; another result is a parse error,
        // which shows the usage but does not end the run.
        if (result != 0 || index < 0) {
            fputs("\n", stderr);
            printUsage();
            continue;
        }
        const char* name = kOptions[index].name;
        if (strcmp(name, "uri") == 0) {
            uriName = optarg;
            moduleMode = false;
            // Ends parsing, so that everything after the URI name, even words starting with
            // dashes, goes to the service.
            break;
        } else if (strcmp(name, "version") == 0) {
            wantVersion = true;
        } else if (strcmp(name, "list") == 0) {
            wantVersionList = true;
        } else if (strcmp(name, "freq") == 0) {
            wantFreq = true;
        } else if (strcmp(name, "mem") == 0) {
            wantMem = true;
        } else if (strcmp(name, "help") == 0) {
            printUsage();
            return 0;
        }
    }

    std::vector<std::string> modules;
    std::vector<std::string> arguments;
    // The local probes return before any connection is made; if several are asked for, freq wins
    // over mem, and mem over version.
    if (wantFreq) {
        return memoryProbe.printFrequencies() ? 1 : 0;
    }
    if (wantMem) {
        return memoryProbe.printMemory() ? 1 : 0;
    }
    if (wantVersion || (argc >= 2 && strcmp(argv[1], "version") == 0)) {
        versionProbe.setListAll(wantVersionList);
        return versionProbe.printVersions() ? 1 : 0;
    }
    if (argc == 1) {
        modules.emplace_back("all");
        snprintf(serviceName, sizeof serviceName, "%s", "all");
    }

    for (int i = optind; i < argc; ++i) {
        // Only the first remaining word names a module, and none does after --uri.
        if (moduleMode && i == optind) {
            modules.emplace_back(argv[i]);
            snprintf(serviceName, sizeof serviceName, "%s", argv[i]);
        } else {
            arguments.emplace_back(argv[i]);
        }
    }
    buildRequest(modules, arguments);

    connectService();
    if (sendRequest()) {
        receiveReply();
    } else {
        printf("%s: Confirm RKAIQ has been initialized and running?\n", "start");
    }
    // Runs even when sending or receiving failed; the banners then appear with nothing between
    // them.
    return printDump() ? 1 : 0;
}

// Appends to request, which must be empty on entry. Module NAME with arguments x and y gives
// {"module":"NAME", "moduleArgs":["x","y"]}; after --uri the same arguments give
// {"uriArgs":["x","y"]}. With neither module nor arguments nothing is added.
void DumpTool::buildRequest(const std::vector<std::string>& modules,
                            const std::vector<std::string>& arguments) {
    if (!modules.empty()) {
        request += "{\"module\":\"" + modules.front() + "\"";
        if (arguments.empty()) {
            request += "}";
            return;
        }
    }
    if (!arguments.empty()) {
        request += moduleMode ? ", \"moduleArgs\":[" : "{\"uriArgs\":[";
        for (size_t i = 0; i < arguments.size(); ++i) {
            request += "\"" + arguments[i] + "\"";
            request += i + 1 == arguments.size() ? "]}" : ",";
        }
    }
}

void DumpTool::connectService() {
    client.init(kServiceUri);
}

bool DumpTool::sendRequest() {
    char payload[kRequestPayloadSize] = {};
    snprintf(payload, sizeof payload, "/cam/rkaiq/%s#%s#", uriName.c_str(), request.c_str());
    // Sends the whole array, not just the text, so the message size is the same for every request;
    // snprintf cuts longer text to fit.
    return client.sendDump(kRequestType, payload, kRequestPayloadSize);
}

bool DumpTool::receiveReply() {
    if (!client.receiveDumpMessage(&replyTag, &replyLength)) {
        return false;
    }
    // The announced length comes from the peer: a size that cannot be had refuses the body.
    replyBuffer.reset(static_cast<unsigned char*>(calloc(replyLength > 0 ? replyLength : 1, 1)));
    // At least one byte is requested above because calloc may return null for zero, and an empty
    // reply would then look like a failed allocation.
    if (!replyBuffer) {
        return false;
    }
    if (!client.receiveDump(replyBuffer.get(), replyLength)) {
        // Drops a partly received body, so writeReply does not print it.
        replyBuffer.reset();
        return false;
    }
    return true;
}

bool DumpTool::printDump() {
    writeBanner("DUMP OF SERVICE ", serviceName);
    bool written = writeReply(STDOUT_FILENO, serviceName);
    writeBanner("END DUMP OF SERVICE ", serviceName);
    return written;
}

bool DumpTool::writeReply(int fd, const char* name) {
    if (!replyBuffer) {
        return true;
    }
    bool written = writeAll(fd, reinterpret_cast<const char*>(replyBuffer.get()), replyLength);
    if (!written) {
        // Saved first, since building the message may allocate and change errno.
        int error = errno;
        std::string message = "Failed to write while dumping service ";
        message += name;
        message += ": ";
        message += strerror(error);
        message += "\n";
        fputs(message.c_str(), stderr);
    }
    replyBuffer.reset();
    return written;
}

}  // namespace isptap
