// The records that the store keeps for use without a network: kept answers,
// downloads with their answer keys and given answers, theory questions and
// answers, kept videos, pending sign-outs and viewing positions. Times are Unix
// milliseconds from the store's clock; their JSON forms are written in the
// computer's own zone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json_fwd.h"
#include "store/db.h"

namespace velkora::store {

// All kept downloads together hold at most this many questions of one subject.
inline constexpr int kSubjectLimit = 50;

// A kept answer of the platform to a read.
struct Cached {
  int Status = 200;  // 0 is kept as 200
  std::string ContentType;
  std::string ETag;  // empty when it had none
  Bytes Body;
  std::int64_t At = 0;  // set by the store on every write
  // Kept for nobody: an answer read with nobody signed in. It is no person's
  // things: any request may be shown it, and it does not make the store hold
  // anything of a person.
  bool Nobodys = false;
};

// A download kept for offline use.
struct Download {
  std::string Key;   // kind ":" identifier
  std::string Kind;  // "pack", "subject", "lesson" or "theory"
  std::int64_t RefID = 0;
  std::int32_t Version = 0;
  std::string Title;
  std::int64_t SubjectID = 0;
  std::int64_t SessionID = 0;  // 0 when no session was started from it
  bool Answers = false;
  int Questions = 0;
  std::int64_t Bytes = 0;
  std::int64_t At = 0;                     // set by the store
  std::map<std::int64_t, int> PerSubject;  // filled on every read, empty when none
};

// The questions kept for one subject over all downloads.
struct SubjectCount {
  std::int64_t SubjectID = 0;
  int Questions = 0;
};

// The refusal of a download that would take a subject past kSubjectLimit. It
// travels as the typed detail of an Error (err.As<SubjectFullError>()).
struct SubjectFullError {
  std::int64_t SubjectID = 0;
  int Used = 0;  // what the other downloads keep of the subject
  int Want = 0;  // what the refused download holds of it

  std::string Text() const;
  // The error that carries this refusal.
  Error AsError() const;
};

// The answer key of one question of a kept session.
struct KeyRow {
  std::int64_t QuestionID = 0;
  std::string Type;    // the question's type as the platform names it
  std::string Reveal;  // the reveal as the platform sent it (JSON text)
};

// An answer given in a kept session.
struct Given {
  std::int64_t QuestionID = 0;
  std::string Answer;
  std::optional<bool> Correct;  // absent while not known
  std::string Reveal;           // JSON text; empty when there is none
};

// A theory question as the platform gave it.
struct TheoryQuestion {
  std::int64_t ID = 0;
  std::int64_t SubjectID = 0;
  std::string Body;  // JSON text
};

// A theory answer kept on the computer.
struct TheoryAnswer {
  std::string ID;
  std::int64_t QuestionID = 0;
  std::int64_t SubjectID = 0;         // 0 when its question was not kept
  std::optional<std::string> Sent;    // JSON text; absent in the list of all answers
  std::optional<std::string> Result;  // JSON text; absent until marked
  std::int64_t At = 0;                // set by the store
  std::optional<std::int64_t> MarkedAt;
};

// A lesson video kept on the computer.
struct Video {
  std::int64_t ID = 0;
  std::string Title;
  int Height = 0;
  std::int64_t Bytes = 0;
  int Seconds = 0;
  std::vector<std::string> Captions;  // caption languages; written [] when none
  bool Done = false;
  std::int64_t At = 0;  // set by the store
};

// The last viewing position of a video, ordered by the player's own time.
struct VideoPosition {
  std::int64_t VideoID = 0;
  std::string Body;  // JSON as the platform answers it
  std::int64_t ClientAt = 0;
};

// A sign-in still to be ended on the platform.
struct Revoke {
  std::int64_t ID = 0;  // set when read; ignored by AddRevoke
  std::string Base;     // the API address the sign-in belongs to
  std::string Refresh;
  std::string Access;
};

// JSON forms served to the web client. Lists of them become arrays, [] when
// empty. A theory answer's "sent" and "result" are the kept JSON texts, null
// when absent (or when they do not read as JSON).
void to_json(json::Json& j, const Download& d);
void to_json(json::Json& j, const SubjectCount& c);
void to_json(json::Json& j, const TheoryAnswer& a);
void to_json(json::Json& j, const Video& v);

}  // namespace velkora::store
