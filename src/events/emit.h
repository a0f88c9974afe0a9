#pragma once

#include <string>

#include "protocol/event.h"

namespace talvora::events {

// Hands one event line to the process's standard-output writer (see OutputWriter) and
// returns without waiting for it to be written: a parent that does not read holds up
// only that writer. "level" lines still waiting when the next one comes are replaced by
// it; every other line is written, in the order emitted, each in one write; a closed
// output is ignored. May be called from any thread. A record that cannot be serialized
// ends the process with status 1 after the one standard-error line "Audio event
// serialization failed: …".
void emit(const protocol::Event& event);

// Waits until every line emitted before has been written to standard output (or refused
// by a closed one), then ends the process with `status`. A parent that never reads keeps
// the process waiting here, as it would in a write of its own.
[[noreturn]] void flushAndExit(int status);

// Writes all of `bytes` to `fd`, retrying partial and interrupted writes. False when the
// descriptor refuses (closed pipe, full disk); nothing is retried then.
bool writeAll(int fd, const std::string& bytes);

}  // namespace talvora::events
