#include "PairConfig.h"

namespace ORLA {

std::string escapeSsid(const std::string& s) { return s; }
std::string unescapeSsid(const std::string& s) { return s; }
std::string encode_wifipassd(const std::string& p, Platform*) { return p; }
void applyTargetIniLine(PairFields&, const std::string&) {}
PairFields parseTargetIni(const std::string&) { return {}; }
std::string buildPairData(const PairFields&, bool) { return {}; }
TargetIniWriter::TargetIniWriter(std::string path) : path_(std::move(path)) {}
TargetIniWriter::~TargetIniWriter() = default;
bool TargetIniWriter::open() { return false; }
bool TargetIniWriter::isOpen() const { return false; }
void TargetIniWriter::write(const std::string&) {}
void TargetIniWriter::writeLine(const char*, const std::string&) {}
bool TargetIniWriter::close() { return false; }

}  // namespace ORLA

#include "DataHandler.h"
namespace ORLA {
bool DataHandler::getPairData(std::string&) { return false; }
bool DataHandler::setAutoPresent(const std::string&) { return false; }
}  // namespace ORLA
