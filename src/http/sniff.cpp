/*
 * Guesses a body's content type by trying a fixed table of signatures in order and returning the
 * type of the first that fits. DetectContentType cuts the input to kSniffLen bytes, makes a second
 * view without leading blanks, and hands one of the two to the matcher that the entry's Kind
 * selects. The text rule stands last because it accepts whatever has no binary byte, which
 * includes the start of a PDF or GIF. The returned views point at string literals, so they outlive
 * the data passed in.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace velkora::http {

namespace {

using namespace std::string_view_literals;

// Vertical tab is not a blank here: it ends the trimming, and isBinaryByte then counts it as
// binary.
bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A byte that may end a tag's name.
bool isTT(unsigned char b) {
  return b == ' ' || b == '>';
}

enum class Kind { Exact, Masked, Html, Mp4, Text };

// For a masked entry a data byte is ANDed with the mask and compared with pat as it stands, so pat
// must be zero in every bit the mask clears; otherwise the entry can't match.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // Masked only, as long as pat
  bool skipWS;            // Masked only
  std::string_view type;
};

// A pattern holding zero bytes needs the sv suffix. A plain literal ends at its first zero, so one
// that starts with zero would become an empty pattern, which every body starts with.
constexpr Sig exact(std::string_view pat, std::string_view type) {
  return {Kind::Exact, pat, {}, false, type};
}
// The mask comes before the pattern, the reverse of the field order in Sig. Both are string_views,
// so swapped arguments still compile.
constexpr Sig masked(std::string_view mask, std::string_view pat, std::string_view type,
                     bool skipWS = false) {
  return {Kind::Masked, pat, mask, skipWS, type};
}
constexpr Sig html(std::string_view pat) {
  return {Kind::Html, pat, {}, true, "text/html; charset=utf-8"};
}

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// In the order the rules try them; the first that matches decides.
constexpr std::array kSigs = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Pictures.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Sound and video.
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
    Sig{Kind::Mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts: 34 bytes of anything, then "LP".
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    // Archives.
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    Sig{Kind::Text, {}, {}, false, kText},
};

bool matchMasked(const Sig& s, std::string_view data) {
  // The full pattern length is required even where the mask ignores the last bytes: FE FF alone
  // misses the four-byte utf-16be entry.
  if (data.size() < s.pat.size()) return false;
  for (std::size_t i = 0; i < s.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i]))
      return false;
  }
  return true;
}

// The pattern's capital letters match either case; a tag-ending byte must follow.
bool matchHtml(std::string_view pat, std::string_view data) {
  if (data.size() < pat.size() + 1) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    auto b = static_cast<unsigned char>(pat[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only under a capital in the
    // pattern, so "<", "!" and digits must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // The ending byte keeps "<B" from taking "<body>", so the short tags can stand before the longer
  // ones in the table.
  return isTT(static_cast<unsigned char>(data[pat.size()]));
}

// Reads four bytes without a length check; matchMp4 makes sure of twelve first. Going through
// unsigned char keeps a byte such as 0xFF from being sign-extended over the others.
std::uint32_t bigEndian32(std::string_view d) {
  return (std::uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO media file whose "ftyp" box names an "mp4" brand (the major brand's
// version word skipped).
bool matchMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  std::uint32_t box = bigEndian32(data);
  // The whole box must be in the data, which here is at most kSniffLen bytes, so a longer box is
  // refused. This also keeps each substr below in range.
  if (box > data.size() || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 0x14 = 20, the brands at 8 and 16 are compared and the word at 12 is
  // skipped. A size of 8 or less gives no round and no match.
  for (std::size_t at = 8; at < box; at += 4) {
    if (at == 12) continue;
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so are the bytes
// from 0x80 up, so UTF-8 text is not taken for binary.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Empty data has no binary byte and matches, which is how an empty or all-blank body becomes plain
// text.
bool matchText(std::string_view data) {
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Cutting comes before trimming, so leading blanks use up part of the limit.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);
  for (const Sig& s : kSigs) {
    bool hit = false;
    switch (s.kind) {
      case Kind::Exact:
        // Compared from the very first byte: a blank before "%PDF-" makes the body plain text.
        hit = data.starts_with(s.pat);
        break;
      case Kind::Masked:
        hit = matchMasked(s, s.skipWS ? trimmed : data);
        break;
      case Kind::Html:
        hit = matchHtml(s.pat, trimmed);
        break;
      case Kind::Mp4:
        hit = matchMp4(data);
        break;
      case Kind::Text:
        hit = matchText(trimmed);
        break;
    }
    if (hit) return s.type;
  }
  // Reached only when the text rule failed too, so a binary byte was seen and no signature
  // matched.
  return kBinary;
}

}  // namespace velkora::http
