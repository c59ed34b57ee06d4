/*
 * Runs the loopback HTTP servers and decides what they answer. A request becomes a Call, is
 * logged, may wait at a gate, and is answered by the newest matching script or else the built-in
 * rows. The tokens it carried and was handed are then noted, a second gate may hold the finished
 * answer, and apply() turns the Reply into httplib's response, faults included. Workers and test
 * threads share the platform's state under mu_, which is let go before gates, scripts and rows
 * run, so these may call back into the platform. Stopping opens the gates first, since a worker
 * left waiting would keep the server thread from being joined.
 */
#include "support/platform.h"
#include "support/sockets.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "http/status.h"
#include "text/encoding.h"

namespace velkora::testsupport {
namespace {

// A kept-alive connection holds a worker for as long as it stays open, so
// the pool is sized well above the connections one test keeps at once.
constexpr std::size_t kWorkers = 64;

// Base64 in the alphabet JSON Web Tokens use: padding goes, and the two characters with a meaning
// in URLs are swapped. The single byte "a" encodes to "YQ==" and comes out as "YQ".
std::string base64url(std::string_view s) {
  std::string out = text::Base64Encode(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so an `s` shorter than the prefix compares unequal instead of being
  // read past its end.
  return s.substr(0, prefix.size()) == prefix;
}

Call callOf(const httplib::Request& req) {
  Call c;
  c.method = req.method;
  c.path = req.path;
  c.target = req.target;
  // Cuts at the first "?" only, so "/a?b=1?c" gives "b=1?c". Without one the query stays empty.
  if (auto q = req.target.find('?'); q != std::string::npos) c.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) c.header.Add(name, value);
  c.body = req.body;
  return c;
}

// Writes `reply` into cpp-httplib's answer, with its faults.
void apply(const Reply& reply, const httplib::Request& req, httplib::Response& res) {
  // The sleep, like the gates, runs on the worker that serves this connection, so other
  // connections go on meanwhile.
  if (reply.lateHeaders.count() > 0) std::this_thread::sleep_for(reply.lateHeaders);
  if (reply.closeUnanswered) {
    // The client gets no answer at all: its connection just ends.
    closeConnection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  res.status = reply.status;
  std::string type;
  // Content-Type is set aside because httplib takes it along with the body. Content-Length is
  // dropped because httplib writes its own, from the body's size or from `declared`.
  for (const auto& [name, value] : reply.header) {
    if (http::EqualFoldASCII(name, "Content-Type")) {
      type = value;
    } else if (!http::EqualFoldASCII(name, "Content-Length")) {
      res.headers.emplace(name, value);
    }
  }
  // Only these four settings need the body sent piece by piece. `pause` and `step` alone do not: a
  // reply with just a body has no second piece to wait for.
  const bool provided =
      reply.declared || !reply.pieces.empty() || reply.chunked || reply.repeat > 1;
  if (!provided) {
    res.body = reply.body;
    if (!type.empty()) res.set_header("Content-Type", type);
    return;
  }
  // httplib calls the provider after this function has returned and `reply` is gone, so the pieces
  // and the position live in shared pointers that the copies of the lambda hold together.
  auto parts = std::make_shared<std::vector<std::string>>();
  if (!reply.body.empty()) parts->push_back(reply.body);
  parts->insert(parts->end(), reply.pieces.begin(), reply.pieces.end());
  // A repeated body is one piece sent again and again.
  const std::size_t count = reply.pieces.empty() && !parts->empty() ? reply.repeat : parts->size();
  auto next = std::make_shared<std::size_t>(0);
  const auto pause = reply.pause;
  auto step = reply.step;
  // Sends the next piece; false once none is left.
  auto sendNext = [parts, next, count, pause, step](httplib::DataSink& sink) {
    if (*next >= count) return false;
    // The waits fall between pieces: the first goes out at once, and three pieces wait twice. A
    // `step` gate that nobody opens delays a piece by the default bound of Gate::Wait, after which
    // it is sent all the same.
    if (*next > 0) {
      if (step) step->Wait();
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    // The index is capped at the last piece, which is what repeats a body: with one part and a
    // count of 3, positions 0, 1 and 2 all read part 0.
    const std::string& piece = (*parts)[std::min((*next)++, parts->size() - 1)];
    return sink.write(piece.data(), piece.size());
  };
  if (reply.declared) {
    // The client is told the declared length but gets less. With 10 declared and the body "abcd",
    // four bytes follow the headers, then the false below makes httplib give up on the response.
    res.set_content_provider(*reply.declared, type,
                             [sendNext](std::size_t, std::size_t, httplib::DataSink& sink) {
                               // Whatever is sent, the rest never comes.
                               while (sendNext(sink)) {
                               }
                               return false;
                             });
  } else if (reply.chunked) {
    res.set_chunked_content_provider(type,
                                     [sendNext, next, count](std::size_t, httplib::DataSink& sink) {
                                       // Reached with nothing to send when the reply has neither
                                       // body nor pieces; the chunked body must still be ended
                                       // with done().
                                       if (*next >= count) {
                                         sink.done();
                                         return true;
                                       }
                                       if (!sendNext(sink)) return false;
                                       // Ends the body in the same call as the last piece, so the
                                       // client sees the end without another round or another
                                       // wait.
                                       if (*next >= count) sink.done();
                                       return true;
                                     });
  } else {
    // httplib needs the exact length beforehand and calls the provider until that many bytes are
    // out. Pieces of 3 and 4 bytes make 7; a 5-byte body repeated 3 times makes 15.
    std::size_t total = 0;
    for (const auto& p : *parts) total += p.size();
    if (count > parts->size()) total = parts->front().size() * count;
    res.set_content_provider(
        total, type,
        [sendNext](std::size_t, std::size_t, httplib::DataSink& sink) { return sendNext(sink); });
  }
  // The providers above were given a type even when the reply named none; taking the header out
  // leaves such an answer without a Content-Type.
  if (type.empty()) res.headers.erase("Content-Type");
}

}  // namespace

std::string JWT(std::string_view claims) {
  // The first and last parts are fixed, so two tokens with equal claims are the same string. A
  // caller that needs distinct tokens must vary the claims, as DemoToken does.
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims) + ".c2ln";
}

std::string Call::Bearer() const {
  const std::string auth = header.Get("Authorization");
  // The scheme is matched exactly, capitals and single space included: "bearer abc" counts as no
  // token.
  if (!startsWith(auth, "Bearer ")) return "";
  return auth.substr(7);
}

// ---- Gate

void Gate::Open() {
  {
    // Set under the lock so that a waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    std::scoped_lock lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::Break() {
  Open();
}

void Gate::Let(std::size_t n) {
  {
    std::scoped_lock lock(mu_);
    // Passes add up and keep: after Let(2) with nobody waiting, the next two waits go straight
    // through.
    passes_ += n;
  }
  // Wakes everyone, because AwaitWaiting sleeps on the same condition variable and a single
  // wake-up could go to it instead of to a blocked answer.
  cv_.notify_all();
}

std::size_t Gate::Waiting() {
  std::scoped_lock lock(mu_);
  return waiting_;
}

bool Gate::AwaitWaiting(std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return waiting_ >= n; });
}

bool Gate::Wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // Counted and announced before blocking, which is what lets AwaitWaiting see that a request has
  // reached the gate.
  ++waiting_;
  cv_.notify_all();
  const bool passed = cv_.wait_for(lock, bound, [&] { return open_ || passes_ > 0; });
  // An open gate uses up no passes. Otherwise the wait takes one while still holding the lock, so
  // after Let(1) with two waiters the first to wake brings the count from 1 to 0 and the other
  // sleeps on.
  if (passed && !open_) --passes_;
  --waiting_;
  cv_.notify_all();
  return passed;
}

// ---- Reply

Reply Reply::Status(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply Reply::Problem(int status, std::string_view detail) {
  nlohmann::json doc = {{"status", status},
                        {"title", std::string(http::StatusText(status))},
                        {"detail", std::string(detail)}};
  Reply r;
  r.status = status;
  r.header.Set("Content-Type", "application/problem+json");
  r.body = doc.dump();
  return r;
}

Reply Reply::Text(int status, std::string type, std::string body) {
  Reply r;
  r.status = status;
  r.header.Set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// ---- Platform

struct Platform::Server {
  // Defined here rather than in the header, which keeps httplib.h out of the files that include
  // platform.h.
  httplib::Server http;
};

Platform::Platform() {
  start();
}

Platform::~Platform() {
  Stop();
}

void Platform::start() {
  // Each start needs a new server, since Stop destroys the old one. Scripts, tokens, gates and the
  // log belong to Platform and so outlast a restart.
  server_ = std::make_unique<Server>();
  auto& svr = server_->http;
  // httplib takes ownership of the pool and deletes it when listening ends.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const Call c = callOf(req);
    // Copied out of the map so that the wait happens without mu_, and so that Release can drop the
    // map's entry while this request still uses the gate.
    std::shared_ptr<Gate> gate;
    {
      std::scoped_lock lock(mu_);
      // Logged before any gate, so AwaitCount can confirm that a request has arrived while its
      // answer is still held.
      log_.push_back(c);
      if (auto it = gates_.find(c.path); it != gates_.end()) gate = it->second;
    }
    logged_.notify_all();
    if (gate) gate->Wait();
    Reply reply = handle(c);
    // Comes before the answer gate: a token counts as handed over once the platform has made the
    // answer, even if the client never receives it.
    noteTokens(c, reply);
    std::shared_ptr<Gate> answerGate;
    {
      std::scoped_lock lock(mu_);
      if (auto it = answerGates_.find(c.path); it != answerGates_.end()) answerGate = it->second;
    }
    if (answerGate) answerGate->Wait();
    apply(std::move(reply), req, res);
  };
  svr.Get(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  // The first start picks a free port and keeps it in port_; later starts must bind that same
  // port, because clients still hold the address. If that fails there is no thread, and Restart
  // reports false.
  if (port_ == 0) {
    port_ = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port_)) {
    return;
  }
  // The thread refers to the server inside server_, so it must be joined before server_ is reset.
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
}

void Platform::Stop() {
  // Makes a second Stop do nothing, for instance when the destructor follows a Stop made by the
  // test.
  if (!server_) return;
  {
    std::scoped_lock lock(mu_);
    // Workers blocked at a gate would hold up the join below. The gates stay in their maps, open,
    // so after a restart a path is held again only once Release has dropped its gate and Hold has
    // made a new one.
    for (auto& [path, gate] : gates_) gate->Break();
    for (auto& [path, gate] : answerGates_) gate->Break();
  }
  server_->http.stop();
  // Connections the client keeps alive would hold their workers, and the
  // stop, until they time out; a stopped platform answers nothing more.
  closeConnection(port_, 0);
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool Platform::Restart() {
  Stop();
  start();
  return server_ && server_->http.is_running();
}

std::string Platform::Base() const {
  return "http://" + Host();
}

std::string Platform::Host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void Platform::Script(std::string method, std::string path, Route route, bool open) {
  std::scoped_lock lock(mu_);
  // A script with the same method and path is replaced, not stacked. The comparison has to come
  // before the moves on the next line empty both strings.
  std::erase_if(scripts_, [&](const script& s) { return s.method == method && s.path == path; });
  scripts_.push_back(script{std::move(method), std::move(path), std::move(route), open});
}

void Platform::Unscript(const std::string& method, const std::string& path) {
  std::scoped_lock lock(mu_);
  std::erase_if(scripts_, [&](const script& s) { return s.method == method && s.path == path; });
}

std::shared_ptr<Gate> Platform::Hold(const std::string& path) {
  std::scoped_lock lock(mu_);
  // Holding a path again returns the gate it already has, so several callers share one.
  auto& gate = gates_[path];
  if (!gate) gate = std::make_shared<Gate>();
  return gate;
}

std::shared_ptr<Gate> Platform::HoldAnswer(const std::string& path) {
  std::scoped_lock lock(mu_);
  auto& gate = answerGates_[path];
  if (!gate) gate = std::make_shared<Gate>();
  return gate;
}

void Platform::Release(const std::string& path) {
  // The gates leave the maps first and are opened after the lock is gone: requests already waiting
  // pass, and later ones find no gate.
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::scoped_lock lock(mu_);
    for (auto* held : {&gates_, &answerGates_}) {
      if (auto it = held->find(path); it != held->end()) {
        gates.push_back(it->second);
        held->erase(it);
      }
    }
  }
  for (auto& gate : gates) gate->Open();
}

// The caller must hold mu_, which cannot be locked twice by one thread. One counter numbers both
// kinds of token, so the first sign-in hands out access-1 and refresh-2, the next access-3 and
// refresh-4.
std::string Platform::issueAccess(int account) {
  std::string token = "access-" + std::to_string(++next_);
  access_.insert(token);
  owners_[token] = account;
  return token;
}

Platform::Pair Platform::SignIn() {
  std::scoped_lock lock(mu_);
  Pair p;
  p.account = ++accounts_;
  p.access = issueAccess(p.account);
  p.refresh = "refresh-" + std::to_string(++next_);
  refresh_.insert(p.refresh);
  owners_[p.refresh] = p.account;
  return p;
}

int Platform::AccountOf(const std::string& token) {
  std::scoped_lock lock(mu_);
  auto it = owners_.find(token);
  return it == owners_.end() ? 0 : it->second;
}

std::string Platform::DemoToken(std::int64_t exp) {
  std::scoped_lock lock(mu_);
  // The counter in the claims keeps two demos with the same `exp` apart. The platform itself does
  // not act on `exp`: the token stays valid until Expire, ExpireAll or a logout removes it.
  std::string token = JWT(R"({"sub":"demo","n":)" + std::to_string(++next_) + R"(,"exp":)" +
                          std::to_string(exp) + "}");
  access_.insert(token);
  owners_[token] = ++accounts_;
  return token;
}

void Platform::Expire(const std::string& access) {
  std::scoped_lock lock(mu_);
  access_.erase(access);
}

void Platform::ExpireAll() {
  std::scoped_lock lock(mu_);
  // Refresh tokens stay live, so a client can still renew after this. The owners stay too, and
  // AccountOf goes on answering for expired tokens.
  access_.clear();
}

void Platform::RefuseRefresh(bool refuse) {
  std::scoped_lock lock(mu_);
  refuseRefresh_ = refuse;
}

void Platform::SendNewTokens(bool on) {
  std::scoped_lock lock(mu_);
  newTokens_ = on;
}

bool Platform::Valid(const std::string& access) {
  std::scoped_lock lock(mu_);
  return access_.contains(access);
}

int Platform::Renewals() {
  std::scoped_lock lock(mu_);
  return renewals_;
}

std::vector<std::string> Platform::LiveRefreshTokens() {
  std::scoped_lock lock(mu_);
  return std::vector<std::string>(refresh_.begin(), refresh_.end());
}

void Platform::noteTokens(const Call& c, const Reply& reply) {
  const std::string at = c.header.Get("Host");
  std::vector<std::string> brought, handed;
  if (std::string bearer = c.Bearer(); !bearer.empty()) brought.push_back(std::move(bearer));
  const auto tokensOf = [](const nlohmann::json& doc, std::vector<std::string>& out,
                           std::initializer_list<const char*> names) {
    if (!doc.is_object()) return;
    for (const char* name : names) {
      if (auto it = doc.find(name); it != doc.end() && it->is_string()) {
        out.push_back(it->get<std::string>());
      }
    }
  };
  // Parsing without exceptions turns an empty or non-JSON body into a discarded value, which is
  // not an object and so yields no tokens.
  tokensOf(nlohmann::json::parse(c.body, nullptr, false), brought, {"refresh_token"});
  const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
  tokensOf(answer, handed, {"access_token", "refresh_token"});
  // A join nests its tokens under "token". The check has to come first, as indexing a constant
  // document requires the key to exist.
  if (answer.is_object() && answer.contains("token")) {
    tokensOf(answer["token"], handed, {"access_token", "refresh_token"});
  }
  if (std::string fresh = reply.header.Get("X-New-Token"); !fresh.empty()) {
    handed.push_back(std::move(fresh));
  }
  std::scoped_lock lock(mu_);
  for (auto& t : brought) received_[at].insert(std::move(t));
  // emplace leaves an existing entry alone, so a token keeps the address that handed it over
  // first.
  for (auto& t : handed) issuedAt_.emplace(std::move(t), at);
}

std::map<std::string, std::set<std::string>> Platform::TokensReceived() {
  std::scoped_lock lock(mu_);
  return received_;
}

std::string Platform::IssuedAt(const std::string& token) {
  std::scoped_lock lock(mu_);
  auto it = issuedAt_.find(token);
  return it == issuedAt_.end() ? "" : it->second;
}

std::vector<std::string> Platform::Issued() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [token, at] : issuedAt_) out.push_back(token);
  return out;
}

std::vector<Call> Platform::Calls() {
  std::scoped_lock lock(mu_);
  return log_;
}

std::vector<Call> Platform::CallsOf(std::string_view path) {
  std::scoped_lock lock(mu_);
  std::vector<Call> out;
  for (const auto& c : log_) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

std::size_t Platform::Count(std::string_view path) {
  return CallsOf(path).size();
}

void Platform::ClearLog() {
  std::scoped_lock lock(mu_);
  log_.clear();
}

bool Platform::AwaitCount(std::string_view path, std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return logged_.wait_for(lock, bound, [&] {
    // Counts the log afresh at each wake-up, so after a ClearLog only the calls logged since then
    // count towards `n`.
    return static_cast<std::size_t>(std::count_if(
               log_.begin(), log_.end(), [&](const Call& c) { return c.path == path; })) >= n;
  });
}

void Platform::AddRow(Row row) {
  std::scoped_lock lock(mu_);
  rows_.push_back(std::move(row));
}

Reply Platform::handle(const Call& c) {
  std::optional<Route> scripted;
  bool open = false;
  {
    std::scoped_lock lock(mu_);
    // Searched from the newest script back, so a later one wins over an earlier one that matches
    // the same call.
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (!it->method.empty() && it->method != c.method) continue;
      const bool prefix = !it->path.empty() && it->path.back() == '*';
      const bool hit =
          prefix ? startsWith(c.path, std::string_view(it->path).substr(0, it->path.size() - 1))
                 : c.path == it->path;
      if (hit) {
        // The route is copied and run later without mu_, so it may call the platform's own
        // methods, and replacing the script meanwhile does no harm to this call.
        scripted = it->route;
        open = it->open;
        break;
      }
    }
  }
  // Sign-in, the site document and the pictures of readings need no token.
  const bool public_ = startsWith(c.path, "/api/v1/auth/") || c.path == "/api/v1/site" ||
                       startsWith(c.path, "/media/");
  std::optional<std::string> fresh;
  // Only a script added as `open` skips the check; an ordinary script on a protected path sees
  // just the calls whose token passed.
  if (!(scripted && open) && !public_) {
    std::scoped_lock lock(mu_);
    // A call without a bearer token looks up "", which is never issued, and is refused like an
    // expired one.
    if (!access_.contains(c.Bearer())) {
      return Reply::Problem(401, "The access token is missing or has expired.");
    }
    // The new token belongs to the same account as the one presented, which stays valid beside it.
    // It is added to the answer further down, whether a script or a row made that.
    if (newTokens_) fresh = issueAccess(owners_[c.Bearer()]);
  }
  Reply reply;
  if (scripted) {
    reply = (*scripted)(c);
  } else if (auto builtin = Builtin(c)) {
    reply = std::move(*builtin);
  } else {
    reply = Reply::Problem(404, "There is nothing at this address.");
  }
  if (fresh) reply.header.Set("X-New-Token", *fresh);
  return reply;
}

std::optional<Reply> Platform::Builtin(const Call& c) {
  // The order decides who answers: sign-in, practice, the site document, then added rows in the
  // order they were added. No token is checked here, as handle() has done that before.
  if (auto r = authRow(c)) return r;
  if (auto r = practiceRow(c)) return r;
  if (c.method == "GET" && c.path == "/api/v1/site") {
    return Reply::JSON(200, R"({"name":"velkora loopback platform"})");
  }
  std::vector<Row> rows;
  {
    std::scoped_lock lock(mu_);
    // Copied so that the rows run without mu_; they are given the platform and may call methods
    // that lock it.
    rows = rows_;
  }
  for (const auto& row : rows) {
    if (auto r = row(*this, c)) return r;
  }
  return std::nullopt;
}

std::optional<Reply> Platform::authRow(const Call& c) {
  if (c.method != "POST" || !startsWith(c.path, "/api/v1/auth/")) return std::nullopt;
  const auto body = nlohmann::json::parse(c.body, nullptr, false);
  // A missing refresh token, or one that is not a string, becomes "", which the refresh branch
  // refuses as unknown.
  const std::string sentRefresh =
      body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()
          ? body["refresh_token"].get<std::string>()
          : "";
  const nlohmann::json user = {{"id", 7}, {"name", "Ada Obi"}};
  if (c.path == "/api/v1/auth/signin/start" || c.path == "/api/v1/auth/signin/reset") {
    // The request's body plays no part: each call signs in a new account, though the user document
    // is the same for all. SignIn and DemoToken lock mu_ themselves, which is why the lock is
    // taken inside the later branches and not at the top.
    const Pair p = SignIn();
    nlohmann::json doc = {{"access_token", p.access}, {"refresh_token", p.refresh}, {"user", user}};
    return Reply::JSON(200, doc.dump());
  }
  if (c.path == "/api/v1/auth/signin/join") {
    // Joining answers with the tokens under "token".
    const Pair p = SignIn();
    nlohmann::json doc = {{"token", {{"access_token", p.access}, {"refresh_token", p.refresh}}},
                          {"user", user}};
    return Reply::JSON(200, doc.dump());
  }
  if (c.path == "/api/v1/auth/demo") {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + 1h)
                         .count();
    nlohmann::json doc = {{"access_token", DemoToken(exp)}, {"demo", true}};
    return Reply::JSON(200, doc.dump());
  }
  if (c.path == "/api/v1/auth/refresh") {
    std::scoped_lock lock(mu_);
    if (refuseRefresh_ || !refresh_.contains(sentRefresh)) {
      return Reply::Problem(401, "The refresh token was refused.");
    }
    // A refresh token works once: it is removed and a new pair takes its place under the same
    // account. After access-1 and refresh-2, a renewal gives access-3 and refresh-4, and a second
    // use of refresh-2 gets 401. Access tokens issued earlier are left valid.
    refresh_.erase(sentRefresh);
    Pair p;
    p.account = owners_[sentRefresh];
    p.access = issueAccess(p.account);
    p.refresh = "refresh-" + std::to_string(++next_);
    refresh_.insert(p.refresh);
    owners_[p.refresh] = p.account;
    ++renewals_;
    nlohmann::json doc = {{"access_token", p.access}, {"refresh_token", p.refresh}};
    return Reply::JSON(200, doc.dump());
  }
  if (c.path == "/api/v1/auth/logout") {
    std::scoped_lock lock(mu_);
    const std::string bearer = c.Bearer();
    // A logout without a bearer token is accepted and ends just the refresh token. One with an
    // expired bearer token is refused before anything is removed, so its refresh token stays live.
    if (!bearer.empty() && !access_.contains(bearer)) {
      return Reply::Problem(401, "The access token is missing or has expired.");
    }
    refresh_.erase(sentRefresh);
    access_.erase(bearer);
    return Reply::Status(204);
  }
  // An unknown address under the sign-in prefix goes on to the other rows and, if none takes it,
  // ends as a 404.
  return std::nullopt;
}

// ---- FileHost

struct FileHost::Server {
  httplib::Server http;
};

FileHost::FileHost() : server_(std::make_unique<Server>()) {
  auto& svr = server_->http;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_tcp_nodelay(true);
  svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::pair<std::string, std::string>> file;
    {
      std::scoped_lock lock(mu_);
      log_.push_back(callOf(req));
      // The lookup uses the decoded path without the query and must match exactly. The file is
      // copied under the lock, so a Put made meanwhile affects only later requests.
      if (auto it = files_.find(req.path); it != files_.end()) file = it->second;
    }
    if (!file) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(file->second, file->first);
  });
  // Binding before the thread starts means the port is known, and Base() usable, as soon as the
  // constructor returns.
  port_ = svr.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
}

FileHost::~FileHost() {
  server_->http.stop();
  // Ends the connections clients keep alive, which would otherwise hold their workers and delay
  // the join.
  closeConnection(port_, 0);
  if (thread_.joinable()) thread_.join();
}

std::string FileHost::Base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FileHost::Put(std::string path, std::string type, std::string body) {
  std::scoped_lock lock(mu_);
  // A second Put on the same path replaces both type and body.
  files_[std::move(path)] = {std::move(type), std::move(body)};
}

std::vector<Call> FileHost::Calls() {
  std::scoped_lock lock(mu_);
  return log_;
}

}  // namespace velkora::testsupport
