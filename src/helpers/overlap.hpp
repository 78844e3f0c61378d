#pragma once
// What lets a run of several jobs post submissions while the attachment step still fetches files:
// which submissions have all of their files settled in the cache, and the posts' outcomes, held
// until the run's thread has printed the attachment step's last line. With them the posts that
// need no file (most of them) do not wait for the last download, and what the user reads stays,
// byte for byte, what one job prints.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.hpp"

namespace mirava {

// Written by the attachment step as it walks the source's submissions, read by the posts.
class FilesSettled {
 public:
  // One more file of `uuid` is being fetched.
  void expect(const std::string& uuid);
  // A fetch of a file of `uuid` has ended, with the file or without it. Any thread. (What the
  // step reports of a failed fetch waits, as the posts' outcomes do, for the step's end.)
  void settle_one(const std::string& uuid);
  // The attachment step has listed `uuid` with every file it lacks.
  void list(const std::string& uuid);
  // The step has ended, however: nothing more is settled, and nobody waits any longer.
  void finish();

  // Waits until every file the step fetches for `uuid` has been fetched (or failed), or the
  // step has ended. Throws Interrupted once `cancel` is set.
  void wait_for(const std::string& uuid, const CancelToken& cancel);
  bool settled(const std::string& uuid) const;
  bool finished() const;

 private:
  bool settled_locked(const std::string& uuid) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, int> pending_;
  std::unordered_set<std::string> listed_;
  bool finished_ = false;
};

// The outcomes of posts delivered on another thread than the run's, in the order of their
// submissions; the run's thread runs them (prints, counts, lists failures) when it may.
class HeldDeliveries {
 public:
  // From the thread that posts. `posted` tells a post's outcome from a submission never posted.
  void push(std::function<void()> delivery, bool posted);
  // The thread that posts has ended: nothing more comes.
  void close();
  // The thread that posts waits here before its next page, so that no more than one page's
  // outcomes are ever held. Throws Interrupted once `cancel` is set.
  void wait_until_taken(const CancelToken& cancel);

  // On the run's thread: runs the deliveries in order as they come, until the thread that posts
  // has closed and nothing is left. A delivery that throws does not stop the later ones; the
  // first such fault is returned, and `cancel` is set so that no further post begins.
  // `before_first_post` runs once, before the first outcome of a post.
  std::exception_ptr run_until_closed(CancelToken& cancel,
                                      const std::function<void()>& before_first_post = {});

  // The statuses of the posts delivered here, in order, for the run's counts.
  std::vector<int>& results() { return results_; }

 private:
  struct Held {
    std::function<void()> delivery;
    bool posted;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Held> held_;
  bool closed_ = false;
  std::vector<int> results_;  // the run's thread's alone
};

}  // namespace mirava
