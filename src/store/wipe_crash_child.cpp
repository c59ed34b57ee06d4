// The child of the wipe's crash test, on a store file with its data key kept
// in files (a credential store that outlives each process).
//
// "wipe": keeps a person's rows and two sign-ins to end, reports each sign-in
// ("kept ID BASE REFRESH ACCESS") and whether the store holds anything of a
// person ("holds 1"), then wipes. "settle": only settles the key, which
// finishes a wipe that an earlier child left cut short. Given a step of the
// wipe, it reports "stop STEP" when it reaches it and kills itself with
// SIGKILL; "-" runs to the end, which it reports with "done".
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "store/records.h"
#include "store/store.h"
#include "support/crash_child.h"

using namespace velkora;

namespace {

void say(const std::string& line) {
  const std::string out = line + "\n";
  if (write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(1);
}

int fail(const char* what, const Error& err) {
  std::fprintf(stderr, "child: %s: %s\n", what, err.Text().c_str());
  return 1;
}

Result<void> keepAPersonsThings(store::Store& st, const Context& ctx) {
  if (auto r = st.PutCache(ctx, "/api/v1/me",
                           store::Cached{.Status = 200,
                                         .ContentType = "application/json",
                                         .ETag = "",
                                         .Body = store::Bytes{'{', '}'},
                                         .At = 0});
      !r) {
    return r;
  }
  if (auto g = st.PutGiven(
          ctx, 900,
          store::Given{
              .QuestionID = 101, .Answer = "words of A", .Correct = std::nullopt, .Reveal = ""});
      !g) {
    return Fail(g.error());
  }
  if (auto r = st.KeepTheoryQuestions(
          ctx, 3, {store::TheoryQuestion{.ID = 301, .SubjectID = 3, .Body = R"({"id":301})"}});
      !r) {
    return r;
  }
  if (auto p = st.PutVideoPosition(ctx, store::VideoPosition{.VideoID = 12,
                                                             .Body = R"({"position_seconds":300})",
                                                             .ClientAt = 1});
      !p) {
    return Fail(p.error());
  }
  if (auto r = st.SetSetting(ctx, "person.name", "Ada"); !r) return r;
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    auto r = st.AddRevoke(ctx, store::Revoke{.ID = 0,
                                             .Base = "https://api" + n + ".example",
                                             .Refresh = "refresh-" + n,
                                             .Access = "access-" + n});
    if (!r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DB SECRETS-DIR wipe|settle STEP|-\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string mode = argv[3];
  const std::string stopAt = argv[4];
  store::Store::Options options;
  options.onStep = [stopAt](std::string_view step) {
    if (step != stopAt) return;
    say("stop " + std::string(step));
    raise(SIGKILL);
  };
  auto st =
      store::Store::Open(argv[1], std::make_shared<testsupport::FileSecrets>(argv[2]), options);
  if (!st) return fail("open", st.error());
  const Context ctx = Context::Background();
  if (mode == "settle") {
    if (auto r = (*st)->Unlock(ctx); !r) return fail("settle", r.error());
    say("done");
    return 0;
  }
  if (auto r = keepAPersonsThings(**st, ctx); !r) return fail("keep", r.error());
  auto kept = (*st)->Revokes(ctx);
  if (!kept) return fail("revokes", kept.error());
  for (const store::Revoke& r : *kept) {
    say("kept " + std::to_string(r.ID) + " " + r.Base + " " + r.Refresh + " " + r.Access);
  }
  auto holds = (*st)->HoldsAnything(ctx);
  if (!holds) return fail("holds", holds.error());
  say(*holds ? "holds 1" : "holds 0");
  if (auto r = (*st)->Wipe(ctx); !r) return fail("wipe", r.error());
  say("done");
  return 0;
}
