// The realistic rules document the rules tests share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace halvoran::rules::testdata {

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(HALVORAN_RULES_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string RulesJSON() { return ReadFile("rules.json"); }

}  // namespace halvoran::rules::testdata
