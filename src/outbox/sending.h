// What a sending pass makes of request bodies and replies: the one body of a
// group of answers, and the reason written when the platform refuses a request.
// Internal to the outbox; declared here so that its tests can reach them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::outbox {

// Joins the "answers" lists of `bodies`, in order, into one compact body
// {"answers":[...]}, each value copied byte for byte (compacted). A body that is
// not a JSON object whose "answers" member is a list (or null, or missing)
// fails the merge. When no body holds a value the list is written as null.
Result<std::string> mergeAnswers(std::span<const std::string_view> bodies);

// The reason of a refusal: the reply's text member "detail" as it stands, or
// the status's reason phrase when the reply has none or it is blank.
std::string problemDetail(int status, std::string_view reply);

}  // namespace velkora::outbox
