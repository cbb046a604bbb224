// SPDX-License-Identifier: Apache-2.0
// target.ini: its escaping, the lines a pairing writes, its fields as pair data, and its
// atomic rewrite.
#pragma once

#include <memory>
#include <string>

#include "platform/DevicePaths.h"

namespace ORLA {

class Platform;
class FileReplacement;

// Backslash before every double quote, backslash and grave accent.
std::string escapeSsid(const std::string& ssid);
// Undoes escapeSsid; other backslashes stay.
std::string unescapeSsid(const std::string& stored);
// The pre-shared key as target.ini stores it. With a platform, logs the result's length
// ("%s - output: %s" at debug priority); the key itself never reaches the log.
std::string encode_wifipassd(const std::string& password, Platform* platform = nullptr);

// The fields of target.ini that the pair data reports.
struct PairFields {
    std::string wifiSsid;  // unescaped
    std::string wifiSec;
    std::string keyMgmt;
    std::string wifiPwd;
    std::string targetAddr;
    std::string autoPresenting;
};

// Applies one line of target.ini (without its line feed) to fields.
void applyTargetIniLine(PairFields& fields, const std::string& line);
// Reads a whole target.ini text: lines split at line feeds, a last line without one counts.
PairFields parseTargetIni(const std::string& content);
// "#" and the compact JSON object of the non-empty fields (WIFISSID, WIFISEC, KEYMGMT,
// WIFIPWD, TARGETADDR, AUTO_PRESENTING); without WIFIPWD when withPassword is false (the log).
std::string buildPairData(const PairFields& fields, bool withPassword);

// The fields one pairing piece may carry; absent ones are empty.
struct PairingRequest {
    std::string essid;
    std::string psk;
    std::string target_addr;
    std::string wifisec;
    std::string eap_method;
    std::string phase2_method;
    std::string eap_id;
    std::string eap_pwd;
    std::string wep_key;
    std::string fw_ver;
    std::string auto_present;
};

// The old peers know fewer security types, send the key unencoded and have no
// auto-present setting.
enum class PairingDialect { Current, Old };

// Rewrites target.ini through the platform's file replacement, so that a power cut leaves
// either the old or the new file. The file has mode 0600 since it holds the Wi-Fi key.
class TargetIniWriter {
  public:
    TargetIniWriter(Platform& platform, std::string path);
    ~TargetIniWriter();  // commits an open file, like a close
    TargetIniWriter(const TargetIniWriter&) = delete;
    TargetIniWriter& operator=(const TargetIniWriter&) = delete;

    // True when the file can be opened for writing (a directory, for example, cannot).
    bool open();
    void write(const std::string& text);
    // KEY="value" and a line feed; the value as given (escaping is the caller's).
    void writeLine(const char* key, const std::string& value);
    // Commits the new content; false when anything failed (the old file then stays).
    bool close();

  private:
    Platform& platform_;
    std::string path_;
    std::unique_ptr<FileReplacement> file_;
};

// Writes the lines of one pairing into an open file, in target.ini's order: WIFISSID,
// WIFISEC and the lines its security type takes, TARGETADDR, AUTO_PRESENTING (current peers
// only). False when the request cannot pair the device: no essid, no target address, or from
// a current peer a missing or unknown security type.
bool writePairingLines(Platform& platform, TargetIniWriter& file, const PairingRequest& request,
                       PairingDialect dialect, const char* caller);

}  // namespace ORLA
