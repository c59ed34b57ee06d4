/*
 * Checks StatusText against a table that pairs codes with the exact phrase expected, the last two
 * being codes without one.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace velkora::http {
namespace {

TEST(StatusText, Phrases) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {{200, "OK"},
                        {206, "Partial Content"},
                        {401, "Unauthorized"},
                        {409, "Conflict"},
                        {413, "Request Entity Too Large"},
                        {416, "Requested Range Not Satisfiable"},
                        {422, "Unprocessable Entity"},
                        {425, "Too Early"},
                        {429, "Too Many Requests"},
                        {503, "Service Unavailable"},
                        {599, ""},
                        {0, ""}};
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed code tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace velkora::http
