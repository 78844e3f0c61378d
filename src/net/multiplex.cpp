#include "net/multiplex.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "errors.hpp"

namespace mirava::http {

namespace {

// One worker's transfer, from the moment it is handed over until its result is known.
struct Transfer {
  CURL* easy;
  bool done = false;
  CURLcode result = CURLE_OK;
};

}  // namespace

struct Multiplexer::State {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<Transfer*> handed_over;  // not yet added to the multi handle
  bool stopping = false;
  std::thread driver;
  // The driver's own: transfers taken over from `handed_over`, not yet added to the multi handle.
  // Made here rather than on the driver's thread, where making it could fail with nobody to tell.
  std::deque<Transfer*> taken;

  void finish(Transfer& transfer, CURLcode result) {
    {
      const std::lock_guard lock(mutex);
      transfer.done = true;
      transfer.result = result;
    }
    finished.notify_all();
  }

  // Ends with the results of every transfer it was handed; only the destructor stops it, and
  // it is not stopped while a worker waits. Nothing may leave this thread by an exception: a
  // worker would wait for ever, and the process would end with std::terminate. The transfers'
  // callbacks keep their own faults (net/exchange.cpp); what can fail here is memory, and then
  // the transfers under way end as out of memory and the driver goes on.
  void drive() noexcept {
    std::vector<Transfer*> active;
    const auto take_over = [&] {
      {
        const std::lock_guard lock(mutex);
        taken.swap(handed_over);
      }
      while (!taken.empty()) {
        Transfer* transfer = taken.front();
        // Room first, so that a transfer is either added and listed, or neither.
        if (active.size() == active.capacity())
          active.reserve(2 * active.size() + 8);
        taken.pop_front();
        curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, static_cast<void*>(transfer));
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK)
          finish(*transfer, CURLE_FAILED_INIT);
        else
          active.push_back(transfer);
      }
    };
    const auto end = [&](CURL* easy, CURLcode result) {
      void* data = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
      curl_multi_remove_handle(multi, easy);
      auto* transfer = static_cast<Transfer*>(data);
      std::erase(active, transfer);
      finish(*transfer, result);
    };
    const auto end_all = [&](CURLcode result) {
      while (!taken.empty()) {
        finish(*taken.front(), result);
        taken.pop_front();
      }
      while (!active.empty())
        end(active.front()->easy, result);
    };
    for (;;) {
      try {
        take_over();
        {
          const std::lock_guard lock(mutex);
          if (stopping && active.empty() && handed_over.empty())
            return;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          // The multi handle itself failed (out of memory): no transfer of it can go on.
          end_all(CURLE_OUT_OF_MEMORY);
          continue;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE)
            end(message->easy_handle, message->data.result);  // `message` is gone after this
        }
        // Woken early by a transfer handed over or by the destructor; the timeout only bounds
        // how late libcurl's own timers (connect, stall) are looked at.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      } catch (...) {
        end_all(CURLE_OUT_OF_MEMORY);
      }
    }
  }
};

long connection_cache_size(int workers) {
  constexpr long SERVICES = 2;
  return SERVICES * (std::max(1L, static_cast<long>(workers)) + 1);
}

Multiplexer::Multiplexer(int workers) : state_(std::make_unique<State>()) {
  // The easy handles of the workers have initialised the library before any transfer comes.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw Failure("The network library could not be initialised", FailureKind::internal);
  state_->multi = curl_multi_init();
  if (state_->multi == nullptr)
    throw Failure("The network library could not start its transfers", FailureKind::internal);
  curl_multi_setopt(state_->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, connection_cache_size(workers));
  const char* setting = std::getenv("MIRAVA_HTTP2");
  reads_over_http2_ = http2_reads(setting == nullptr ? "" : setting,
                                  curl_version_info(CURLVERSION_NOW)->version_num);
  state_->driver = std::thread([state = state_.get()] { state->drive(); });
}

Multiplexer::~Multiplexer() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  curl_multi_wakeup(state_->multi);
  state_->driver.join();
  curl_multi_cleanup(state_->multi);
  curl_global_cleanup();
}

bool http2_reads(std::string_view setting, unsigned libcurl_version) {
  if (setting == "on")
    return true;
  if (setting == "off")
    return false;
  return libcurl_version >= 0x080700;
}

int Multiplexer::perform(void* easy) {
  Transfer transfer{static_cast<CURL*>(easy)};
  {
    const std::lock_guard lock(state_->mutex);
    state_->handed_over.push_back(&transfer);
  }
  curl_multi_wakeup(state_->multi);
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [&transfer] { return transfer.done; });
  return transfer.result;
}

}  // namespace mirava::http
