// The loopback platform's theory and viewing-position rows: theory subjects
// and their questions, the next question, theory downloads and marking, and a
// position per video kept by the player's time. Tests change the content
// through the handle before the calls that read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/platform.h"

namespace velkora::testsupport {

struct TheoryContent {
  struct Question {
    std::int64_t id = 0;
    std::string text;
    std::string raw;  // when set, the element exactly as the platform sends it
  };
  struct Subject {
    std::int64_t id = 0;
    std::string name;
    std::vector<Question> questions;  // in the platform's order
  };
  std::map<std::int64_t, Subject> subjects;
  // Marking is switched off: a mark answers 503 with a problem document.
  bool markingOff = false;
  // A download answers this many questions beyond the count asked for.
  int extra = 0;
  // Kept positions by video: the body as answered, and its client time (ns).
  std::map<std::int64_t, std::pair<std::string, std::int64_t>> positions;

  // Subject 3 "Physics" with questions 301 to 305, subject 4 "Chemistry"
  // with 401 and 402.
  static TheoryContent Fixture();
};

class Theory {
 public:
  // Runs `f` on the content under its lock.
  template <class F>
  auto With(F&& f) {
    std::scoped_lock lock(mu_);
    return f(content_);
  }
  // How many marks the platform answered with a marking.
  int Marked();

 private:
  friend std::shared_ptr<Theory> AddTheory(Platform& p);
  std::optional<Reply> row(const Call& c);

  std::mutex mu_;
  TheoryContent content_ = TheoryContent::Fixture();
  int marked_ = 0;
};

// Adds the theory and position rows to the platform; the handle outlives it.
std::shared_ptr<Theory> AddTheory(Platform& p);

}  // namespace velkora::testsupport
