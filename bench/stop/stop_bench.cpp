// What a stop keeps: a live microphone (a sink's monitor on the real-time clock, hearing a
// signal that can be placed to the frame) recorded by talvora-audio and, in parallel, by parec with 10 ms of
// latency as the reference clock, on a private server of each kind. Per server:
//   audio lost at a "stop" (heard before the instant "stop" was written, missing from the
//     end of the file; negative: the file runs on past it), median of RUNS recordings
//     stopped after 1.5 s;
//   the file's length when a maximum of 4 s stops it;
//   exact zeros at the start of the files (the source delivers none).
//
//   bench/stop-bench.sh [BUILD_DIR]          builds it and runs it (see there)
//   stop_bench [RUNS] [pulse|pipewire ...]   TALVORA_AUDIO_UNDER_TEST: another build of
//                                            the recorder to measure

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "device_test_support.h"

using namespace talvora::testing;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void measure(ServerKind kind, int runs) {
  PulseServer server({.kind = kind, .liveMicrophone = true});
  std::vector<double> lost, zeros;
  for (int i = 0; i < runs; ++i) {
    const StopMeasurement m = recordAndStop(server, 1.5, false, static_cast<unsigned>(i + 1));
    lost.push_back(m.lostSeconds * 1000);
    zeros.push_back(m.leadingZeroSeconds * 1000);
    std::printf("%s stop %2d: lost %6.1f ms (located at correlation %.3f), file %.3f s, leading zeros %.1f ms\n",
                serverKindName(kind), i + 1, lost.back(), m.correlation, m.fileSeconds, zeros.back());
  }
  std::vector<double> lengths;
  for (int i = 0; i < 3; ++i) {
    const StopMeasurement m = recordAndStop(server, 4, true, static_cast<unsigned>(100 + i));
    lengths.push_back(m.fileSeconds);
    zeros.push_back(m.leadingZeroSeconds * 1000);
    std::printf("%s maximum 4 s, run %d: file %.3f s, durationSeconds %.3f, leading zeros %.1f ms\n",
                serverKindName(kind), i + 1, m.fileSeconds, m.durationSeconds, zeros.back());
  }
  std::sort(lost.begin(), lost.end());
  std::printf("| %s | %.1f ms (%.1f to %.1f) | %.3f s (%.3f to %.3f) | %.1f ms (%.1f to %.1f) |\n",
              serverKindName(kind), median(lost), lost.front(), lost.back(), median(lengths),
              *std::min_element(lengths.begin(), lengths.end()), *std::max_element(lengths.begin(), lengths.end()),
              median(zeros), *std::min_element(zeros.begin(), zeros.end()),
              *std::max_element(zeros.begin(), zeros.end()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<std::string> kinds;
  for (int i = 2; i < argc; ++i) kinds.emplace_back(argv[i]);
  if (kinds.empty()) kinds = {"pulse", "pipewire"};
  try {
    for (const std::string& kind : kinds) {
      measure(kind == "pipewire" ? ServerKind::pipewire : ServerKind::pulse, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
