// The loopback platform's school rows: the school's own record with its time
// zone, mark sheets, attendance registers and the message threads between the
// school and a student's home. Pages are kept as JSON texts so that a test can
// plant any shape it needs; the writes change them as the platform would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/platform.h"

namespace velkora::testsupport {

struct SchoolContent {
  // GET /api/v1/school.
  std::string name = "Kings College";
  std::string slug = "kings";
  std::string displayName = "Kings";
  std::string timezone = "Africa/Lagos";  // "" means UTC

  // Mark sheets by (class subject, term): the page GET answers, an object
  // with `class_subject`, `term_id` and `rows` (each with `student_id`,
  // `name` and `scores`). A PUT sets its rows' scores key by key (other
  // members of a row are set too) and answers the page; a row of a student
  // who is not on the sheet is refused with 422, and so is the whole write.
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> sheets;
  // Registers by (arm, date): the array GET answers; a register never taken
  // is `[]`. A PUT sets each mark's members over the mark of its student, or
  // appends it, and answers the register.
  std::map<std::pair<std::int64_t, std::string>, std::string> registers;
  // Threads by student: an object with `from_school`, `student` and
  // `messages`. A POST adds a message and answers it with 201; a client key
  // already used in the thread answers the message it made, with 200.
  std::map<std::int64_t, std::string> threads;
  // The name and time of the platform's new messages.
  std::string sender = "Mr Okafor";
  std::string sentAt = "2026-12-15T09:30:00Z";
  std::int64_t nextMessage = 900;
  // Client keys seen, by student: the message id each made.
  std::map<std::int64_t, std::map<std::string, std::int64_t>> keys;

  // Class subject 5 "Mathematics" with students 1 Ada, 2 Bayo and 3 Chidi on
  // term 2 (scores `ca1` and `exam`) and on term 20; arm 9's register of
  // 2026-12-14 (1 present, 2 absent with a remark); the thread of student 7
  // "Ada Obi" written from the school's side with one message, id 41.
  static SchoolContent Fixture();
};

class SchoolRows {
 public:
  // Runs `f` on the content under its lock.
  template <class F>
  auto With(F&& f) {
    std::scoped_lock lock(mu_);
    return f(content_);
  }
  // The kept page of a sheet, a register or a thread ("" when none).
  std::string Sheet(std::int64_t classSubject, std::int64_t term);
  std::string Register(std::int64_t arm, const std::string& date);
  std::string Thread(std::int64_t student);

 private:
  friend std::shared_ptr<SchoolRows> AddSchool(Platform& p);
  std::optional<Reply> row(const Call& c);

  std::mutex mu_;
  SchoolContent content_ = SchoolContent::Fixture();
};

// Adds the school rows to the platform; the handle outlives it.
std::shared_ptr<SchoolRows> AddSchool(Platform& p);

// Every token that reached the platform, in the order the calls came: the
// bearer of each call, then the `refresh_token` of its JSON body. With a
// host, only the calls that named it (their Host header begins with it): a
// school's own calls, when several schools' names lead to one platform.
std::vector<std::string> TokensReceived(Platform& p, std::string_view host = "");

}  // namespace velkora::testsupport
