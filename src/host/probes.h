#pragma once

#include <string>

#include "core/error.h"
#include "core/paths.h"
#include "host/exec.h"

namespace zz::host {

// MAC texts. The canonical form is upper-case hex with ':' separators (AA:BB:CC:DD:EE:FF).
// Trims blanks, turns '-' into ':' and upper-cases; does not validate.
std::string NormalizeMAC(const std::string& text);
// Whether net::Mac::parse takes the text: six hex pairs separated by ':' or '-' (mixed is
// fine), surrounding blanks ignored. Code that goes on to use the MAC parses it instead.
bool IsValidMAC(const std::string& text);

// The MAC behind an IP address from the neighbour table ("ip neigh show"), else from
// "arp -n"; canonical form, or "" when neither knows it.
std::string MACFromIP(CommandRunner& runner, const std::string& ip);
std::string MACFromIP(const std::string& ip);

struct BoardInfo {
  std::string Model;  // device-tree model text
  std::string SoC;    // "H3", "H618", "BCM" or "unknown"
  int ChipBase = 0;   // first GPIO line of the SoC's main chip; 0 when not applicable
};

Result<BoardInfo> DetectBoard();
Result<BoardInfo> DetectBoard(const std::string& modelFile, const std::string& gpioClassDir);
// "orangepione", "orangepizero3", "rpi" or "unknown".
std::string DetectBoardName();
std::string DetectBoardName(const std::string& modelFile, const std::string& gpioClassDir);

// "ZovadiDo OS <release>" from the OpenWrt release file, or "".
std::string DetectOSVersion();
std::string DetectOSVersion(const std::string& releaseFile);

// First IPv4 address of the WAN interface (always eth0) as dotted text, or "".
std::string getWANIP();
std::string getWANIP(const std::string& interfaceName);

}  // namespace zz::host
