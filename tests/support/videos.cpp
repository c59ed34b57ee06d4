/*
 * Answers GET requests for a video's description with JSON built from a map of videos and the
 * current access token. The token is filled in at each request and the stored addresses keep their
 * mark, so a new token shows in the next description of every video.
 */
#include "support/videos.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace velkora::testsupport {

namespace {

std::string withToken(std::string text, const std::string& token) {
  const std::string_view mark = "{token}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), token);
    // Steps past the inserted token, so a mark inside it is not replaced again. In "a?t={token}"
    // with "old", at goes from 4 to 7.
    at += token.size();
  }
  return text;
}

}  // namespace

void VideoShelf::On(Platform& platform) {
  platform.AddRow([this](Platform&, const Call& c) -> std::optional<Reply> {
    constexpr std::string_view prefix = "/api/v1/videos/";
    if (c.method != "GET" || c.path.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string rest = c.path.substr(prefix.size());
    // Only a bare number is an id: "12/captions" gets no reply from this row, while an unknown
    // number gets a 404.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    // Held until the reply is built, since v refers into the map and all addresses must carry the
    // same token.
    std::scoped_lock lock(mu_);
    auto it = videos_.find(std::stoll(rest));
    if (it == videos_.end()) return Reply::Problem(404, "No such video.");
    const LessonVideo& v = it->second;
    nlohmann::ordered_json doc;
    doc["id"] = v.id;
    doc["title"] = v.title;
    doc["duration_seconds"] = v.seconds;
    doc["hls_url"] = withToken(v.hls, token_);
    doc["playback"] = "hls";
    doc["player_url"] = "https://player.example/" + std::to_string(v.id);
    doc["original_url"] = "https://cdn.example/" + std::to_string(v.id) + ".mp4";
    doc["links_expire_at"] = "2026-12-15T10:00:00Z";
    doc["caption_tracks"] = nlohmann::ordered_json::array();
    for (const auto& [lang, url] : v.captions) {
      doc["caption_tracks"].push_back({{"language", lang}, {"url", withToken(url, token_)}});
    }
    return Reply::JSON(200, doc.dump());
  });
}

void VideoShelf::Put(LessonVideo v) {
  std::scoped_lock lock(mu_);
  videos_[v.id] = std::move(v);
}

void VideoShelf::Token(std::string token) {
  std::scoped_lock lock(mu_);
  token_ = std::move(token);
}

std::string VideoShelf::Token() {
  std::scoped_lock lock(mu_);
  return token_;
}

}  // namespace velkora::testsupport
