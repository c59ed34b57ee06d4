// School writes: the mark sheet, the register and the school message, told
// apart by method and path, queued in the outbox when the platform cannot
// take them, laid over the pages that show them, and folded into the kept
// page once delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "outbox/outbox.h"

namespace velkora::proxy {

// The waiting message as the web client shows it in a thread: the user's own,
// marked as waiting. `rowID` is the outbox row (0 when it was not found);
// `at` is Unix milliseconds.
std::string waitingMessage(std::int64_t rowID, std::string_view text, bool fromSchool,
                           std::int64_t at);

// How a newer sheet or register body joins the one still waiting. They run
// inside the store's transaction, so they touch nothing but their arguments.
Result<std::string> mergeSheet(std::string_view older, std::string_view newer);
Result<std::string> mergeRegister(std::string_view older, std::string_view newer);

// The waiting items laid over one page, or an error (the caller then shows
// the page as it came).
Result<std::string> sheetWithWaiting(std::string_view page, const std::vector<outbox::Item>& items);
Result<std::string> registerWithWaiting(std::string_view page,
                                        const std::vector<outbox::Item>& items);
Result<std::string> threadWithWaiting(std::string_view page,
                                      const std::vector<outbox::Item>& items);
// The thread page with a delivered message, as the platform answered it.
Result<std::string> threadWithSent(std::string_view page, std::string_view reply);

}  // namespace velkora::proxy
