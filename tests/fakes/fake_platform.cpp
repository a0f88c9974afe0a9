/*
 * Test fakes stand in for the platform layer. The input node forwards test-supplied buffers to
 * whichever tap is installed, and the voice processor can delay samples by a fixed lag. The file
 * and speech fakes record what the capture code asks of them, and the event log lets tests block
 * on events and exit. Rig wires these fakes into a Platform and builds a VoiceCapture whose event
 * and exit callbacks feed the log. Handlers are copied out under the mutex and called after
 * unlocking, so a handler can call back into the same fake without relocking a mutex it already
 * holds.
 */
#include "fakes/fake_platform.h"

#include <chrono>
#include <future>

namespace talvora::testing {

using platform::AudioBufferView;
using platform::Error;
using platform::Status;

// ---- audio ----------------------------------------------------------------------------

platform::Result<platform::AudioFormat> FakeInputNode::inputFormat() {
  // A set formatError takes precedence over format, so the node reports failure even though a
  // format is configured.
  if (formatError) return Error{*formatError};
  return format;
}

void FakeInputNode::installTap(uint32_t bufferSize, TapHandler handler) {
  std::lock_guard lock(mutex_);
  requestedBufferSize = bufferSize;
  tap_ = std::move(handler);
  // Counts every install, including replacements, so tests can detect a tap being reinstalled.
  ++tapsInstalled;
}

void FakeInputNode::removeTap() {
  std::lock_guard lock(mutex_);
  tap_ = nullptr;
  referenceTap_ = nullptr;
  // Clearing pendingEnd_ discards a held end of input, and its done callback is never run.
  pendingEnd_ = nullptr;
}

void FakeInputNode::endTap(std::chrono::steady_clock::time_point at, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    ++endTapCalls;
    endTapAt = at;
    // When holdsEndOfInput is set, done is parked until the test calls endOfInput. Otherwise it
    // runs immediately, after the lock is released.
    if (holdsEndOfInput) {
      pendingEnd_ = std::move(done);
      return;
    }
  }
  done();
}

bool FakeInputNode::endOfInput() {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    // Exchanging with nullptr means a second endOfInput finds nothing and returns false rather
    // than running done twice.
    done = std::exchange(pendingEnd_, nullptr);
  }
  if (!done) return false;
  done();
  return true;
}

bool FakeInputNode::installReferenceTap(ReferenceTapHandler handler) {
  std::lock_guard lock(mutex_);
  // When offersReference is false the handler is dropped, and the false return tells the caller no
  // reference signal exists.
  if (offersReference) referenceTap_ = std::move(handler);
  return offersReference;
}

void FakeInputNode::setInterruptionHandler(InterruptionHandler handler) {
  std::lock_guard lock(mutex_);
  interruption_ = std::move(handler);
}

bool FakeInputNode::deliverView(const AudioBufferView& view) {
  TapHandler tap;
  {
    std::lock_guard lock(mutex_);
    // Copying the tap keeps the handler alive while it runs, even if removeTap clears tap_
    // concurrently.
    tap = tap_;
  }
  if (!tap) return false;
  tap(view);
  return true;
}

namespace {
// Calls `deliver` with a view of the channels.
template <typename Deliver>
bool withView(const std::vector<std::vector<float>>& channels, Deliver deliver) {
  // The view borrows pointers.data(), so the vector must outlive the deliver call. The frame count
  // comes from the first channel, or 0 with no channels. For example, two channels of 256 samples
  // give a view of 2 channels and 256 frames.
  std::vector<const float*> pointers;
  for (const auto& channel : channels) pointers.push_back(channel.data());
  return deliver(AudioBufferView{pointers.data(), static_cast<uint32_t>(channels.size()),
                                 channels.empty() ? 0 : static_cast<uint32_t>(channels[0].size())});
}
}  // namespace

bool FakeInputNode::deliver(const std::vector<std::vector<float>>& channels) {
  return withView(channels, [this](const AudioBufferView& view) { return deliverView(view); });
}

bool FakeInputNode::deliverReference(const std::vector<std::vector<float>>& channels, double delayMs) {
  ReferenceTapHandler tap;
  {
    std::lock_guard lock(mutex_);
    tap = referenceTap_;
  }
  if (!tap) return false;
  // Runs only after a reference tap was found, so the result is true whenever a handler existed.
  return withView(channels, [&](const AudioBufferView& view) {
    tap(view, delayMs);
    return true;
  });
}

void FakeInputNode::interrupt(const std::string& description) {
  InterruptionHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = interruption_;
  }
  // With no handler installed the interruption is silently ignored.
  if (handler) handler(description);
}

uint32_t FakeVoiceProcessor::process(float* samples, uint32_t frames) {
  // Every input frame is counted, including frames that are still held back by the lag.
  seen_.frames += frames;
  if (lag_ == 0) return frames;
  // With a lag, samples queue in held_ and only those beyond the newest lag_ are written back in
  // place, oldest first. For example, with lag 3, a first call of 2 frames returns 0; a next call
  // of 4 frames holds 6, writes 3 and returns 3.
  held_.insert(held_.end(), samples, samples + frames);
  uint32_t out = 0;
  for (; held_.size() > lag_; ++out) {
    samples[out] = held_.front();
    held_.pop_front();
  }
  return out;
}

uint32_t FakeVoiceProcessor::drain(float* out, uint32_t capacity) {
  uint32_t n = 0;
  // Hands out held samples oldest first, stopping at capacity, and returns 0 once nothing is held.
  for (; n < capacity && !held_.empty(); ++n) {
    out[n] = held_.front();
    held_.pop_front();
  }
  return n;
}

void FakeVoiceProcessor::processReference(const float* samples, uint32_t frames, double delayMs) {
  seen_.referenceFrames += frames;
  float sum = 0;
  // Only the frame count, the sample sum and the latest delay are kept. For example, samples 0.5
  // and -0.25 add 2 frames and 0.25 to the sum.
  for (uint32_t i = 0; i < frames; ++i) sum += samples[i];
  seen_.referenceSum = seen_.referenceSum + sum;
  seen_.delayMs = delayMs;
}

Status FakeEngine::start() {
  // Attempts are counted even when refused, and a refusal leaves running unchanged.
  ++starts;
  if (refuseStart) return Error{*refuseStart};
  running = true;
  return std::nullopt;
}

// Writes land in the owning FakeFiles under its mutex, and destruction marks it closed, so the
// owner must outlive every file it created.
class FakeAudioFile final : public platform::AudioFile {
 public:
  explicit FakeAudioFile(FakeFiles& owner) : owner_(owner) {}
  ~FakeAudioFile() override {
    std::lock_guard lock(owner_.mutex);
    owner_.isClosed = true;
  }
  Status write(const float* samples, uint32_t frames) override {
    std::lock_guard lock(owner_.mutex);
    int index = owner_.writes++;
    // Each attempt takes the next index, failed or not. With failWrite first = 2, writes 0 and 1
    // succeed and every later write fails without appending.
    if (owner_.failWrite && index >= owner_.failWrite->first) return Error{owner_.failWrite->second};
    owner_.written.insert(owner_.written.end(), samples, samples + frames);
    return std::nullopt;
  }

 private:
  FakeFiles& owner_;
};

platform::Result<std::unique_ptr<platform::AudioFile>> FakeFiles::createForWriting(const std::string& p,
                                                                                   platform::AudioFormat f) {
  std::lock_guard lock(mutex);
  // A refusal leaves created, path and format untouched.
  if (refuseCreate) return Error{*refuseCreate};
  ++created;
  path = p;
  format = f;
  return std::unique_ptr<platform::AudioFile>(new FakeAudioFile(*this));
}

std::vector<float> FakeFiles::samples() {
  std::lock_guard lock(mutex);
  // Returns a copy so a test can read the samples while the capture keeps writing.
  return written;
}

bool FakeFiles::closed() {
  std::lock_guard lock(mutex);
  return isClosed;
}

// ---- speech ---------------------------------------------------------------------------

void FakeRequest::append(const float*, uint32_t frames, double) { appendedFrames += static_cast<int>(frames); }

namespace {
// Ignores the request argument. Each new task replaces the owner's resultHandler, so deliver
// reaches only the most recently created task.
class FakeRecognizer final : public platform::SpeechRecognizer {
 public:
  FakeRecognizer(FakeSpeech& owner, bool onDevice) : owner_(owner), onDevice_(onDevice) {}
  bool supportsOnDeviceRecognition() const override { return onDevice_; }
  std::unique_ptr<platform::SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<platform::SpeechRecognitionRequest>, ResultHandler handler) override {
    auto task = std::make_unique<FakeTask>(owner_.taskCancels);
    std::lock_guard lock(owner_.mutex);
    owner_.resultHandler = std::move(handler);
    return task;
  }

 private:
  FakeSpeech& owner_;
  bool onDevice_;
};
}  // namespace

void FakeSpeech::requestAuthorization(std::function<void(platform::SpeechAuthorizationStatus)> handler) {
  std::lock_guard lock(mutex);
  ++authorizationRequests;
  // Only the latest handler is kept until answer invokes it.
  pendingAuthorization = std::move(handler);
}

std::unique_ptr<platform::SpeechRecognizer> FakeSpeech::makeRecognizer() {
  // Clearing hasRecognizer makes recognizer creation yield nullptr.
  if (!hasRecognizer) return nullptr;
  return std::make_unique<FakeRecognizer>(*this, onDevice);
}

std::shared_ptr<platform::SpeechRecognitionRequest> FakeSpeech::makeRequest(bool partial) {
  std::lock_guard lock(mutex);
  requestedPartial = partial;
  // Each call replaces request, so tests inspect the latest request.
  request = std::make_shared<FakeRequest>();
  return request;
}

void FakeSpeech::answer(platform::SpeechAuthorizationStatus status) {
  std::function<void(platform::SpeechAuthorizationStatus)> handler;
  {
    std::lock_guard lock(mutex);
    handler = std::move(pendingAuthorization);
  }
  if (handler) handler(status);
}

void FakeSpeech::deliver(std::optional<platform::SpeechResult> result, std::optional<Error> error) {
  platform::SpeechRecognizer::ResultHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = resultHandler;
  }
  // The handler is copied rather than moved, so repeated deliver calls all reach it.
  if (handler) handler(std::move(result), std::move(error));
}

// ---- events ---------------------------------------------------------------------------

static double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void EventLog::add(const protocol::Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  // Wakes waitForKind and waitForExit so they can re-check their conditions.
  changed_.notify_all();
}

void EventLog::exit(int status) {
  std::lock_guard lock(mutex_);
  // Only the first exit status and its time are recorded, and later calls just notify waiters.
  if (!exit_) {
    exit_ = status;
    exitTime_ = monotonicSeconds();
  }
  changed_.notify_all();
}

std::vector<protocol::Event> EventLog::all() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<protocol::Event> EventLog::ofKind(const std::string& kind) {
  std::lock_guard lock(mutex_);
  std::vector<protocol::Event> out;
  for (const auto& e : events_)
    if (kindOf(e) == kind) out.push_back(e);
  return out;
}

std::optional<int> EventLog::waitForExit(double seconds) {
  std::unique_lock lock(mutex_);
  // The predicate covers an exit that happened before waiting. The result is nullopt on timeout.
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return exit_.has_value(); });
  return exit_;
}

bool EventLog::waitForKind(const std::string& kind, size_t count, double seconds) {
  std::unique_lock lock(mutex_);
  // Recounts matching events on each wake and returns true once count is reached, or false on
  // timeout. A count of 0 succeeds at once.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    size_t n = 0;
    for (const auto& e : events_)
      if (kindOf(e) == kind) ++n;
    return n >= count;
  });
}

std::optional<int> EventLog::exitStatus() {
  std::lock_guard lock(mutex_);
  return exit_;
}

double EventLog::exitTime() {
  std::lock_guard lock(mutex_);
  return exitTime_;
}

// Precondition: the event has at least one field, and the first field holds the kind as a string.
std::string kindOf(const protocol::Event& event) { return std::get<std::string>(event.fields.front().second); }

std::string stringField(const protocol::Event& event, const std::string& key) {
  for (const auto& [k, v] : event.fields)
    if (k == key) return std::get<std::string>(v);
  // A readable sentinel rather than an exception, so a failed assertion shows which key was
  // absent.
  return "<missing " + key + ">";
}

double numberField(const protocol::Event& event, const std::string& key) {
  for (const auto& [k, v] : event.fields) {
    if (k != key) continue;
    // Only float or double values match. A same-named field of another type is skipped, and -12345
    // comes back if nothing matches.
    if (const auto* f = std::get_if<float>(&v)) return *f;
    if (const auto* d = std::get_if<double>(&v)) return *d;
  }
  return -12345;
}

// ---- rig ------------------------------------------------------------------------------

Rig::Rig(double maximum, std::string output) : maximum(maximum), output(std::move(output)) {}

Rig::~Rig() {
  if (!capture) return;
  // End the recording the way every recording ends (a no-op when the test already did),
  // so the meter timer and the finish step are done with the log and the fakes; then
  // let the capture object go while they still exist.
  capture->requestStop();
  // If no exit arrives within five seconds, teardown continues regardless.
  log.waitForExit(5);
  drain();
  capture.reset();
}

void Rig::build() {
  platform::Platform platform;
  // Copied into locals so the engine factory uses the values in place at build time. The
  // voice-processor factory captures this instead and reads refuseVoiceProcessing and processorLag
  // when it is called.
  auto format = this->format;
  auto formatError = this->formatError;
  auto refuseStart = this->refuseStart;
  auto offersReference = this->offersReference;
  FakeEngine** engineOut = &engine;
  platform.makeEngine = [=]() {
    auto engine = std::make_unique<FakeEngine>();
    engine->node.format = format;
    engine->node.formatError = formatError;
    engine->node.offersReference = offersReference;
    engine->refuseStart = refuseStart;
    *engineOut = engine.get();
    return engine;
  };
  platform.makeVoiceProcessor = [this](double, uint32_t,
                                       bool echoCancellation) -> platform::Result<std::unique_ptr<platform::VoiceProcessor>> {
    ++voiceProcessorRequests;
    if (echoCancellation) ++echoCancellationRequests;
    if (refuseVoiceProcessing) return Error{*refuseVoiceProcessing};
    return std::unique_ptr<platform::VoiceProcessor>(new FakeVoiceProcessor(processed, processorLag));
  };
  platform.files = files;
  platform.speech = speech;
  platform.microphone = microphone;
  capture = capture::VoiceCapture::create(output, maximum, std::move(platform),
                                          {[this](const protocol::Event& e) { log.add(e); },
                                           [this](int status) { log.exit(status); }});
}

void Rig::drain() {
  std::promise<void> done;
  // Blocks until the capture queue has run the posted no-op task.
  capture->captureQueue().async([&] { done.set_value(); });
  done.get_future().wait();
}

std::function<void()> Rig::holdQueue() {
  auto gate = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  // The posted task occupies the queue until the returned function sets the gate. Waiting on held
  // guarantees it is already running when holdQueue returns.
  capture->captureQueue().async([held, released] {
    held->set_value();
    released.wait();
  });
  held->get_future().wait();
  return [gate] { gate->set_value(); };
}

}  // namespace talvora::testing
