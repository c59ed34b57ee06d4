// The loopback platform: a real HTTP server on 127.0.0.1 that plays the
// education platform's API as the proxy relies on it, for the tests of every
// package. It signs people in and out, renews and refuses tokens, checks the
// bearer token of every API call, answers any path a test scripts, misbehaves
// on demand (stops, closes connections unanswered, answers late, in pieces or
// cut short, holds a path's answers behind a gate) and logs every request.
//
// Later features add their rows in platform_rows*.cpp: a row is a function
// that may answer a call (see Row below) and is tried after the scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/headers.h"

namespace velkora::testsupport {

using namespace std::chrono_literals;

// One request as the platform received it.
struct Call {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent: escaped path and query
  std::string query;   // raw, without "?"
  http::Headers header;
  std::string body;

  // The bearer token it carried, "" when none.
  std::string Bearer() const;
};

// Lets waiting answers through: all of them once opened, or a counted few.
class Gate {
 public:
  // Every wait passes from now on.
  void Open();
  // Lets `n` more waits pass.
  void Let(std::size_t n = 1);
  // How many waits are blocked right now.
  std::size_t Waiting();
  // Until `n` waits are blocked; false when `bound` passed first (a failure
  // bound only: tests never rely on the time).
  bool AwaitWaiting(std::size_t n, std::chrono::milliseconds bound = 10s);
  // Blocks until let through (or the gate is opened or broken); false when
  // `bound` passed first, so that a test that never lets it through fails
  // instead of hanging.
  bool Wait(std::chrono::milliseconds bound = 30s);
  // Opens it for good because the server is going away.
  void Break();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t passes_ = 0;
  std::size_t waiting_ = 0;
};

// An answer, with the faults a test wants of it.
struct Reply {
  int status = 200;
  http::Headers header;  // Content-Type among them
  std::string body;

  // Close the connection without writing anything.
  bool closeUnanswered = false;
  // Wait this long before the headers go out.
  std::chrono::milliseconds lateHeaders{0};
  // Send the body without a Content-Length (chunked).
  bool chunked = false;
  // Declare this length and send only `body`, then close: a body cut short.
  std::optional<std::size_t> declared;
  // Send the body as these pieces instead (after `body`, when both are given),
  // waiting `pause` between them, or for a pass of `step` when it is set.
  std::vector<std::string> pieces;
  // Send `body` this many times over (when no pieces are given): a large
  // answer without holding it whole.
  std::size_t repeat = 1;
  std::chrono::milliseconds pause{0};
  std::shared_ptr<Gate> step;

  // A status with no body.
  static Reply Status(int status);
  static Reply JSON(int status, std::string body);
  // A problem document of the platform's own.
  static Reply Problem(int status, std::string_view detail);
  static Reply Text(int status, std::string type, std::string body);
};

using Route = std::function<Reply(const Call&)>;

// A row of the platform: answers the calls it knows (returns a reply) and
// leaves the rest (returns nothing). Rows see only calls whose token passed.
class Platform;
using Row = std::function<std::optional<Reply>(Platform&, const Call&)>;

// The practice content of the platform: a small fixture of subjects,
// questions, packs, readings and pictures, and the sessions made from it.
// Tests may change the fixture before the calls that read it.
struct Practice {
  struct Question {
    std::int64_t id = 0;
    std::string type;  // "mcq", "true_false", "fill_blank", "essay"
    std::int64_t subject = 0;
    std::string text;
    std::string correct;   // fill in the blank: accepted answers separated by "|"
    std::string imageKey;  // "" when it has no picture
  };
  struct Pack {
    std::int64_t id = 0;
    std::string title;
    std::int64_t subject = 0;
    int version = 1;
    bool answersOffline = false;
    std::vector<std::int64_t> questions;
  };
  struct Reading {
    std::int64_t id = 0;
    std::string title;
    std::int64_t subject = 0;
    std::string body;
    std::map<std::string, std::string> images;  // name -> path on the platform
  };
  struct Session {
    std::int64_t id = 0;
    std::string title, mode, kind;
    std::vector<std::int64_t> questions;
    std::map<std::int64_t, std::string> answers;  // what was answered, marked on asking
    std::optional<std::string> finishedAt;
    std::string clock = "running";
  };

  std::map<std::int64_t, Question> questions;
  std::map<std::int64_t, Pack> packs;
  std::map<std::int64_t, Reading> readings;
  std::map<std::int64_t, Session> sessions;
  std::int64_t nextSession = 500;

  // Subject 3 (four questions of every type, pack 12 with its answers
  // offered, reading 40 with two pictures) and subject 4 (pack 13 without).
  static Practice Fixture();
  // Whether `answer` is right for the question.
  bool Right(const Question& q, std::string_view answer) const;
};

class Platform {
 public:
  struct Pair {
    std::string access;
    std::string refresh;
    int account = 0;  // the learner the pair signs in
  };

  // Starts on a free port of 127.0.0.1.
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // "http://127.0.0.1:<port>", and "127.0.0.1:<port>".
  std::string Base() const;
  std::string Host() const;
  int Port() const { return port_; }

  // Stops listening (connections are refused), and starts again on the same port.
  void Stop();
  bool Restart();

  // ---- Scripts: they answer before any built-in row, token check included
  // unless `open`. A path ending in "*" takes every path with that prefix;
  // an empty method takes every method.
  void Script(std::string method, std::string path, Route route, bool open = false);
  void Unscript(const std::string& method, const std::string& path);
  // Holds every answer of `path` (exact) until the gate lets it through; the
  // request is logged before it waits.
  std::shared_ptr<Gate> Hold(const std::string& path);
  // Applies every request of `path` (exact) as it comes, and holds only its
  // answer until the gate lets it through: what the platform did stands,
  // whatever becomes of the answer. Release ends it too.
  std::shared_ptr<Gate> HoldAnswer(const std::string& path);
  void Release(const std::string& path);

  // ---- Sign-in. Every sign-in is a learner's account of its own; its
  // renewals and the tokens its answers hand over stay that account's.
  // A fresh pair, as after a sign-in.
  Pair SignIn();
  // The account a token (access or refresh, valid or not) was issued to; 0
  // for a token the platform never issued.
  int AccountOf(const std::string& token);
  // A demo's access token (a JWT with "exp") that expires at `exp` (Unix seconds).
  std::string DemoToken(std::int64_t exp);
  // The access token is refused with 401 from now on.
  void Expire(const std::string& access);
  // Every access token issued so far is refused from now on.
  void ExpireAll();
  // Refresh calls are refused with 401 (true) or answered (false).
  void RefuseRefresh(bool refuse);
  // Answers to calls with a valid token carry X-New-Token with a fresh access token.
  void SendNewTokens(bool on);
  bool Valid(const std::string& access);
  // How many refresh calls were answered with a new pair.
  int Renewals();
  // Every refresh token that is live: issued, and neither renewed nor ended.
  std::vector<std::string> LiveRefreshTokens();

  // ---- Tokens by address, the address being the Host a request named (one
  // platform serves every school's host). The tokens each address received:
  // the bearer tokens and the refresh tokens of request bodies.
  std::map<std::string, std::set<std::string>> TokensReceived();
  // The address whose answer handed the token over (a sign-in's, a
  // renewal's, an X-New-Token); "" for a token no answer handed over.
  std::string IssuedAt(const std::string& token);
  // Every token the platform's answers handed over.
  std::vector<std::string> Issued();

  // ---- The request log.
  std::vector<Call> Calls();
  std::vector<Call> CallsOf(std::string_view path);
  std::size_t Count(std::string_view path);
  void ClearLog();
  // Until `n` calls of `path` have arrived; false when `bound` passed first.
  bool AwaitCount(std::string_view path, std::size_t n, std::chrono::milliseconds bound = 10s);

  // ---- Practice content (platform_practice.cpp): packs and their download
  // documents, sessions, answers, clock, readings and pictures.
  // Runs `f` on the practice state under the platform's lock.
  template <class F>
  auto WithPractice(F&& f) {
    std::scoped_lock lock(practiceMu_);
    return f(practice_);
  }
  // The bytes the platform serves for a picture key or path.
  static std::string PictureBytes(std::string_view name);

  // ---- Rows that later features add (theory, videos, school...).
  void AddRow(Row row);

  // Built-in answers of the platform, for rows and scripts that wrap them.
  std::optional<Reply> Builtin(const Call& c);

  struct Server;  // the HTTP server (platform.cpp)

 private:
  void start();
  Reply handle(const Call& c);
  std::string issueAccess(int account);
  std::optional<Reply> authRow(const Call& c);
  std::optional<Reply> practiceRow(const Call& c);

  struct script {
    std::string method;
    std::string path;
    Route route;
    bool open;
  };

  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<script> scripts_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::map<std::string, std::shared_ptr<Gate>> answerGates_;
  std::vector<Call> log_;
  std::set<std::string> access_;   // valid access tokens
  std::set<std::string> refresh_;  // valid refresh tokens
  bool refuseRefresh_ = false;
  bool newTokens_ = false;
  int renewals_ = 0;
  int accounts_ = 0;
  std::map<std::string, int> owners_;                      // token -> account
  std::map<std::string, std::set<std::string>> received_;  // address -> tokens
  std::map<std::string, std::string> issuedAt_;            // token -> address
  // Notes the tokens a call brought and its answer handed over.
  void noteTokens(const Call& c, const Reply& reply);
  std::uint64_t next_ = 0;
  std::vector<Row> rows_;
  std::mutex practiceMu_;
  Practice practice_ = Practice::Fixture();
};

// A plain second host for third-party files: answers what a test puts there,
// 404 elsewhere, and logs what it was asked.
class FileHost {
 public:
  FileHost();
  ~FileHost();
  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  std::string Base() const;
  void Put(std::string path, std::string type, std::string body);
  std::vector<Call> Calls();

  struct Server;

 private:
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<Call> log_;
};

// A JSON Web Token whose claims are `claims` (unsigned: the proxy never checks).
std::string JWT(std::string_view claims);

}  // namespace velkora::testsupport
