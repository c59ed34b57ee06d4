// What the local routes call of features still to come. Each answers as if
// its feature were not there: the route rows they add are missing (so their
// paths answer 404 "404 page not found"), the rows they answer say 404, the
// school is none. The feature that builds one replaces it here.
#include "http/handler.h"
#include "http/mux.h"
#include "json/json.h"
#include "proxy/local.h"
#include "proxy/proxy.h"

namespace velkora::proxy {

// ---- Theory questions and answers.

void Proxy::TheoryRoutes(http::Mux&) {}

}  // namespace velkora::proxy
