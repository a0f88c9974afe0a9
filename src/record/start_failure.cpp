/*
 * Works out why the recorder could not open its microphone by asking the sound server directly.
 * lookAtServer works out the address to show (PULSE_SERVER, else the socket under
 * XDG_RUNTIME_DIR), connects, and when it gets through lists the sources and sinks while holding
 * the connection lock. explainStartFailure turns that view into one sentence: refused,
 * unreachable, a sink named instead of a microphone, or an unknown microphone with the list of
 * those that exist. It returns nothing when the server was reached and the source is the default
 * or exists, so the caller keeps the recorder's own message.
 */
#include "record/start_failure.h"

#include <algorithm>
#include <cstdlib>

#include "platform/pulse/connection.h"

namespace talvora::record {

namespace {

using platform::pulse::DeviceList;

// "name (Description)"; the description only when it says more than the name.
std::string named(const std::string& name, const std::string& description) {
  // With an empty description, or one equal to the name, only the name is written; otherwise the
  // result is "name (Description)".
  return description.empty() || description == name ? name : name + " (" + description + ")";
}

// Microphones first, then the monitors, each marked as such.
std::string sourcesText(const DeviceList& devices) {
  std::string microphones, monitors;
  for (const auto& source : devices.sources) {
    // Each source goes to one of the two lists by its monitor flag, so each list keeps the
    // server's order.
    std::string& list = source.monitor ? monitors : microphones;
    if (!list.empty()) list += ", ";
    list += named(source.name, source.description);
  }
  std::string text = microphones.empty() ? "no microphone at all" : "microphones: " + microphones;
  if (!monitors.empty()) text += "; monitors (what a sink plays): " + monitors;
  return text;
}

// The result is only shown in messages; the connection below is given no address from here.
std::string defaultAddress() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return "unix:" + std::string(runtime) + "/pulse/native";
  return "the default address (neither PULSE_SERVER nor XDG_RUNTIME_DIR is set)";
}

}  // namespace

ServerView lookAtServer() {
  ServerView view;
  const char* server = std::getenv("PULSE_SERVER");
  view.addressFromEnvironment = server && *server;
  view.address = view.addressFromEnvironment ? server : defaultAddress();
  platform::pulse::Connection connection;
  int code = 0;
  // A true result means the connection failed, and code then holds the libpulse error that
  // pa_strerror turns into text.
  if (connection.connect(&code)) {
    view.refused = platform::pulse::isRefusal(code);
    view.failure = pa_strerror(code);
    return view;
  }
  view.reached = true;
  platform::pulse::Connection::Lock lock(connection);
  auto devices = platform::pulse::listDevices(connection);
  // When the listing fails, devices stays empty, so any named source is later reported as missing.
  if (devices) view.devices = devices.take();
  return view;
}

std::optional<std::string> explainStartFailure(const ServerView& server, const std::string& source,
                                               const std::string& origin) {
  const std::string where = server.address + (server.addressFromEnvironment ? " (PULSE_SERVER)" : "");
  // Refusal is checked before plain unreachability because both cases have reached set to false.
  if (!server.reached && server.refused) {
    return "The sound server at " + where + " refused the connection: " + server.failure +
           ". Run as the user the server belongs to, or give its cookie in PULSE_COOKIE.";
  }
  if (!server.reached) {
    return "No sound server is reachable at " + where + ": " + server.failure +
           ". Start PulseAudio or PipeWire, or set PULSE_SERVER to a server that runs.";
  }
  // An empty source is the default microphone, and a reachable server says nothing more about it.
  if (source.empty()) return std::nullopt;
  const auto& sources = server.devices.sources;
  if (std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.name == source; })) {
    return std::nullopt;
  }
  // With an origin other than "--device", such as "PULSE_SOURCE", the advice also says to unset
  // that variable.
  const std::string choose = origin == "--device" ? "Choose one with --device NAME."
                                                  : "Choose one with --device NAME, or unset " + origin + ".";
  const auto& sinks = server.devices.sinks;
  auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const auto& s) { return s.name == source; });
  // A name that matches a sink gets its monitor source suggested, when the sink has one.
  if (sink != sinks.end()) {
    std::string text = "\"" + source + "\" (" + origin + ") is a sink, an output, not a microphone";
    if (!sink->monitorSource.empty()) text += "; --device " + sink->monitorSource + " records what it plays";
    return text + ". The sound server has " + sourcesText(server.devices) + ".";
  }
  return "There is no microphone \"" + source + "\" (" + origin + "). The sound server has " +
         sourcesText(server.devices) + ". " + choose;
}

}  // namespace talvora::record
