// The window toolkit without a display: the same interface over a UI thread
// with a task queue, a web view that only records, and pages that tests drive.
// Run loads "/" through the asset handler as the real view would.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "platform/window.h"

namespace velkora::platform {

// What tests make fail.
struct HeadlessFailures {
  bool NoView = false;         // the web view is never made
  bool RefuseUICalls = false;  // RunOnUIThread takes no call
  bool NoStartAddress = false;
  bool OpenInBrowser = false;  // OpenInBrowser answers an error
  // A registration that answers this error.
  std::optional<Error> NavigationStarting{}, FrameNavigationStarting{}, NewWindowRequested{};
  std::optional<Error> GeneralAutofill{}, PasswordAutosave{};
};
// Which getters of an event's arguments fail.
struct HeadlessArgFailures {
  bool Uri = false;
  bool User = false;
};

class Headless final : public Toolkit {
 public:
  using Failures = HeadlessFailures;
  using ArgFailures = HeadlessArgFailures;
  struct Response {
    int Status = 0;
    http::Headers Header;
    std::string Body;
  };
  // What the window was asked to do.
  struct Record {
    int Starts = 0;       // window-started callbacks returned
    int PageReadies = 0;  // page-ready callbacks returned
    int Loads = 0;        // start address loads finished
    int Reloads = 0;
    int Shows = 0;
    int Unminimises = 0;
    int UICallsTaken = 0;               // calls RunOnUIThread queued
    std::vector<std::string> Opened;    // OpenInBrowser's addresses
    std::vector<std::string> Launches;  // handed-over launches' working folders
    bool Running = false;
    std::optional<bool> AutofillEnabled, PasswordAutosaveEnabled;
  };

  explicit Headless(Failures failures = {});
  ~Headless() override;

  Result<void> Run(Options options) override;

  // Test side: any thread, while Run runs.
  // A request of the page, answered by the asset handler on the calling thread.
  Response Fetch(std::string_view method, std::string_view target, std::string body = {},
                 const http::Headers& header = {});
  // A navigation of the main frame (or of a frame), put to the registered
  // handlers on the UI thread: whether it was cancelled; an error when the
  // loop did not take it.
  Result<bool> Navigate(std::string address, bool user, ArgFailures failing = {});
  Result<bool> NavigateFrame(std::string address, ArgFailures failing = {});
  // A page's request of a new window: whether it was marked handled.
  Result<bool> RequestWindow(std::string address, bool user, ArgFailures failing = {});
  // The person closes the window.
  void Close();
  Record Recorded();
  // Waits (up to a minute) until `done` holds of the record; false if it never did.
  bool WaitFor(const std::function<bool(const Record&)>& done);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velkora::platform
