#include "engine/xray/xray_core.h"

namespace norvane::xray {
namespace {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

std::string StatsQueryServerArguments(std::string_view address) {
  return "api statsquery -server=" + std::string(address);
}

std::string StatsQueryPatternArguments(std::string_view host, int port) {
  return "api statsquery -s " + std::string(host) + ":" + std::to_string(port) + " -pattern \"\"";
}

std::string CommandLine(std::string_view xray_path, std::string_view arguments) {
  return Quoted(xray_path) + " " + std::string(arguments);
}

std::string RunCommandLine(std::string_view xray_path, std::string_view config_path) {
  return CommandLine(xray_path, "-config " + Quoted(config_path));
}

std::string TestCommandLine(std::string_view xray_path, std::string_view config_path) {
  return CommandLine(xray_path, "run -test -config " + Quoted(config_path));
}

}  // namespace norvane::xray
