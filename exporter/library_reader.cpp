// The exporter's side of the reader process, and the reader's own run.

#include "exporter/library_reader.h"

#include <algorithm>

#include "exporter/service_events.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(std::chrono::milliseconds time) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
}

std::string AdapterCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " adapter" : " adapters");
}

// What the binding would have written to standard error, kept for the
// exporter to say or not.
class TextCollector : public TextSink {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

bool AnyAdapterGone(const std::vector<AdapterState>& states) {
  return std::any_of(states.begin(), states.end(), [](const AdapterState& state) {
    return state.temperatureStatus == kAdapterGoneStatus;
  });
}

}  // namespace

LibraryReader::LibraryReader(ReaderTimes times, TextSink& errors, Starter starter)
    : times_(times),
      errors_(errors),
      starter_(std::move(starter)),
      nextStart_(Clock::now()),
      backoff_(times.firstBackoff) {
  thread_ = std::thread([this] { Run(); });
}

LibraryReader::~LibraryReader() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // A reader in the middle of a call is not waited for.
    if (busy_ && process_ != nullptr) {
      process_->Kill();
    }
  }
  changed_.notify_all();
  thread_.join();
}

ReadingRound LibraryReader::Round() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = Clock::now() + times_.scrapeLimit;
  std::uint64_t round = 0;
  bool asked = false;
  const auto settled = [&] {
    if (stopping_ || phase_ == Phase::kWaiting) {
      return true;
    }
    if (phase_ == Phase::kListing) {
      return false;
    }
    if (!asked) {
      // A round already asked for and not yet answered is shared.
      round = requested_ > answered_ ? requested_ : ++requested_;
      asked = true;
      changed_.notify_all();
    }
    return answered_ >= round;
  };
  const bool inTime = changed_.wait_until(lock, deadline, settled);
  if (inTime && asked && phase_ == Phase::kUp && answered_ >= round) {
    return last_;
  }
  ReadingRound notUp;
  notUp.module = module_;
  notUp.crashes = crashes_;
  notUp.hangs = hangs_;
  return notUp;
}

void LibraryReader::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (process_ == nullptr && now >= nextStart_) {
      StartReader(lock);
    } else if (process_ != nullptr && requested_ > answered_) {
      ReadRound(lock);
    } else if (process_ != nullptr && now >= nextListing_) {
      ListAgain(lock);
    } else {
      changed_.wait_until(lock, process_ == nullptr ? nextStart_ : nextListing_);
    }
  }
  EndReader(lock);
}

// The first answer of a new reader is its listing.
void LibraryReader::StartReader(std::unique_lock<std::mutex>& lock) {
  phase_ = Phase::kListing;
  busy_ = true;
  lock.unlock();
  std::string error;
  std::unique_ptr<ReaderProcess> process = starter_(error);
  lock.lock();
  process_ = std::move(process);
  if (stopping_) {
    busy_ = false;
    return;
  }
  if (process_ == nullptr) {
    busy_ = false;
    Failed(Failure::kNotStarted, error);
    return;
  }
  ReceiveListing(lock);
}

// The same reader lists the adapters again through its bound library, so
// that nothing is initialised again that the library keeps (see
// LibrarySession::ListAgain).
void LibraryReader::ListAgain(std::unique_lock<std::mutex>& lock) {
  phase_ = Phase::kListing;
  busy_ = true;
  lock.unlock();
  const bool sent = process_->Send(kListAgainRequest);
  lock.lock();
  if (stopping_) {
    busy_ = false;
    return;
  }
  if (!sent) {
    busy_ = false;
    Failed(Failure::kEnded, "");
    return;
  }
  ReceiveListing(lock);
}

// Takes the reader's answer, a listing, with busy_ set and the lock held.
void LibraryReader::ReceiveListing(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::string payload;
  Failure failure = Failure::kEnded;
  const bool received = ReceiveFrame(payload, failure);
  std::optional<ReaderListing> listing;
  if (received) {
    listing = DecodeListing(payload);
  }
  lock.lock();
  busy_ = false;
  if (stopping_) {
    return;
  }
  if (!received || !listing) {
    Failed(received ? Failure::kGarbled : failure, "");
    return;
  }
  TakeListing(*listing);
  if (!listing->up) {
    EndReader(lock);
  }
  changed_.notify_all();
}

void LibraryReader::TakeListing(const ReaderListing& listing) {
  module_ = listing.module;
  const std::size_t countBefore = adapters_ != nullptr ? adapters_->size() : 0;
  if (!listing.up) {
    SayFound(Found::kNoLibrary, listing, countBefore);
    phase_ = Phase::kWaiting;
    nextStart_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, times_.relistInterval);
    return;
  }
  adapters_ =
      std::make_shared<const std::vector<AdapterSeries>>(PrepareAdapterSeries(listing.adapters));
  phase_ = Phase::kUp;
  if (listing.adapters.empty()) {
    SayFound(Found::kNoAdapter, listing, countBefore);
    nextListing_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, times_.relistInterval);
  } else {
    SayFound(Found::kAdapters, listing, countBefore);
    if (failedSinceUp_) {
      failedSinceUp_ = false;
      ReportLibraryEvent(LibraryEvent::kUpAgain, "");
    }
    backoff_ = times_.firstBackoff;
    nextListing_ = Clock::now() + times_.relistInterval;
  }
}

// One line when what the listing found differs from the last listing: no
// library, no adapter, or (after either, or with another count) adapters.
void LibraryReader::SayFound(Found found, const ReaderListing& listing, std::size_t countBefore) {
  const Found before = found_;
  found_ = found;
  if (found == Found::kNoLibrary && before != Found::kNoLibrary) {
    Say(listing.said.empty() ? "gputrace-exporter: the display library is not up; looking again\n"
                             : listing.said);
  } else if (found == Found::kNoAdapter && before != Found::kNoAdapter) {
    Say("gputrace-exporter: the display library lists no adapter; looking again\n");
  } else if (found == Found::kAdapters &&
             (before == Found::kNoLibrary || before == Found::kNoAdapter ||
              (before == Found::kAdapters && countBefore != listing.adapters.size()))) {
    Say("gputrace-exporter: the display library (" + listing.module + ") lists " +
        AdapterCount(listing.adapters.size()) + "\n");
  }
}

void LibraryReader::ReadRound(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t round = requested_;
  const std::size_t count = adapters_ != nullptr ? adapters_->size() : 0;
  busy_ = true;
  lock.unlock();
  std::string payload;
  Failure failure = Failure::kEnded;
  bool received = process_->Send(kReadRequest) && ReceiveFrame(payload, failure);
  std::optional<std::vector<AdapterState>> states;
  if (received) {
    states = DecodeReadings(payload, count);
  }
  lock.lock();
  busy_ = false;
  if (stopping_) {
    return;
  }
  if (!received || !states) {
    Failed(received ? Failure::kGarbled : failure, "");
    answered_ = requested_;
    changed_.notify_all();
    return;
  }
  if (AnyAdapterGone(*states)) {
    nextListing_ = Clock::now();
  }
  last_.up = true;
  last_.module = module_;
  last_.adapters = adapters_;
  last_.states = std::move(*states);
  last_.crashes = crashes_;
  last_.hangs = hangs_;
  answered_ = round;
  changed_.notify_all();
}

bool LibraryReader::ReceiveFrame(std::string& payload, Failure& failure) {
  const auto deadline = Clock::now() + times_.callLimit;
  char header[kFrameHeaderSize];
  ReaderProcess::Outcome outcome = process_->Receive(header, sizeof header, deadline);
  if (outcome == ReaderProcess::Outcome::kDone) {
    const std::optional<std::uint32_t> length = DecodePayloadLength(header);
    if (!length) {
      failure = Failure::kGarbled;
      return false;
    }
    payload.resize(*length);
    outcome = process_->Receive(payload.data(), payload.size(), deadline);
  }
  if (outcome == ReaderProcess::Outcome::kDone) {
    return true;
  }
  failure = outcome == ReaderProcess::Outcome::kLate ? Failure::kLate : Failure::kEnded;
  return false;
}

// The reader is ended (it may still run after a hang or a garbled answer),
// counted, and the next one started after the backoff.
void LibraryReader::Failed(Failure failure, const std::string& detail) {
  std::string how;
  if (process_ != nullptr) {
    process_->Kill();
    how = process_->HowItEnded();
    process_.reset();
  }
  const std::string next = "; the next reader starts in " + Seconds(backoff_) + "\n";
  switch (failure) {
    case Failure::kEnded:
      ++crashes_;
      failedSinceUp_ = true;
      ReportLibraryEvent(LibraryEvent::kCrashed, "the reader ended (" + how + ")");
      Say("gputrace-exporter: the display library's reader ended (" + how + ")" + next);
      break;
    case Failure::kLate:
      ++hangs_;
      failedSinceUp_ = true;
      ReportLibraryEvent(LibraryEvent::kHung,
                         "a call did not return within " + Seconds(times_.callLimit));
      Say("gputrace-exporter: a display library call did not return within " +
          Seconds(times_.callLimit) + "; its reader was ended" + next);
      break;
    case Failure::kGarbled:
      ++crashes_;
      failedSinceUp_ = true;
      ReportLibraryEvent(LibraryEvent::kCrashed, "the reader gave an answer that is none");
      Say("gputrace-exporter: the display library's reader gave an answer that is none; it was "
          "ended" +
          next);
      break;
    case Failure::kNotStarted:
      Say("gputrace-exporter: cannot start the display library's reader: " + detail + next);
      break;
  }
  phase_ = Phase::kWaiting;
  last_ = ReadingRound{};
  nextStart_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, times_.relistInterval);
  changed_.notify_all();
}

// A reader between rounds is asked to end the library's use and exit.
void LibraryReader::EndReader(std::unique_lock<std::mutex>& lock) {
  if (process_ == nullptr) {
    return;
  }
  std::unique_ptr<ReaderProcess> process = std::move(process_);
  lock.unlock();
  process->Finish(1000);
  process.reset();
  lock.lock();
}

void LibraryReader::Say(const std::string& line) {
  errors_.Write(line);
  errors_.Flush();
}

int RunReader(Platform& platform) {
  ReaderChannel channel;
  platform.ReportLibraryCrashes(nullptr);
  TextCollector said;
  LibrarySession session(platform, said);
  const auto answerListing = [&](const TextCollector& collected) {
    ReaderListing listing;
    listing.up = session.Up();
    listing.module = session.Module();
    listing.said = collected.Text();
    listing.adapters = session.Adapters();
    return channel.Answer(EncodeListing(listing)) && session.Up();
  };
  if (!answerListing(said)) {
    return 0;
  }
  char request = 0;
  while (channel.NextRequest(request)) {
    if (request == kReadRequest) {
      if (!channel.Answer(EncodeReadings(session.Read()))) {
        break;
      }
    } else if (request == kListAgainRequest) {
      TextCollector saidAgain;
      session.ListAgain(saidAgain);
      if (!answerListing(saidAgain)) {
        break;
      }
    } else {
      break;
    }
  }
  return 0;
}
