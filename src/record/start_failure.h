#pragma once

#include <optional>
#include <string>

#include "platform/pulse/source_query.h"

namespace talvora::record {

// What the sound server itself says, asked after the recorder could not open the
// microphone: the recorder's own message ("Microphone has no usable audio format")
// stays as parents know it, and this tells the person why.
struct ServerView {
  bool reached = false;
  // Where the connection went: PULSE_SERVER's value, or the default socket.
  std::string address;
  bool addressFromEnvironment = false;
  bool refused = false;  // it answered, and turned us away
  std::string failure;   // libpulse's words, when not reached
  platform::pulse::DeviceList devices;
};

// Connects as the recorder does (the same environment) and lists the sources and sinks.
ServerView lookAtServer();

// The one line that names the cause and what to do, for a recorder that could not open
// `source` (empty: the default microphone) given by `origin` ("--device" or
// "PULSE_SOURCE"); none when what the server says explains nothing.
std::optional<std::string> explainStartFailure(const ServerView& server, const std::string& source,
                                               const std::string& origin);

}  // namespace talvora::record
