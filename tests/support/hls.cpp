/*
 * Builds sets of HLS files by running ffmpeg and writes their master playlists by hand. MakeHLS
 * guards a single build per process and hands out its folder; the build goes through rendition and
 * ffmpeg down to spawn, which starts a program and waits for its end. The first failing step ends
 * the build, and its error travels back up. Run and Output give tests the same way of starting
 * programs, without and with the captured output.
 */
#include "support/hls.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "support/nginx.h"

extern char** environ;

namespace velkora::testsupport {

namespace {

// Gives the exit status, or 128 plus the signal number for a program that was killed: 137 for
// signal 9. A program that cannot be started is an error instead.
Result<int> spawn(const std::vector<std::string>& args, const std::string& out) {
  // argv needs writable, null-terminated strings. Its pointers lead into this copy, which must
  // stay unchanged until the program has been started.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and output are redirected, while standard error is inherited, so the program's
  // complaints appear in the test's own output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number and need not set errno.
  if (rc != 0) return Fail(Errorf("cannot start %s: %s", args[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("wait for %s: %s", args[0], std::strerror(errno)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<void> ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
  auto rc = Run(args);
  if (!rc) return Fail(rc.error());
  // The output file is the last argument, so the error names what could not be made.
  if (*rc != 0) return Fail(Errorf("ffmpeg failed (%d): %s", *rc, args.back()));
  return Ok();
}

// One rendition of `seconds` of the test picture (and, when `tone`, the
// tone) as HLS in `dir`.
Result<void> rendition(const std::string& dir, const std::string& size, bool tone,
                       std::vector<std::string> extra, const std::string& segments) {
  std::filesystem::create_directories(dir);
  const std::string secs = std::to_string(HLS::kSeconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc=duration=" + secs + ":size=" + size + ":rate=25"};
  if (tone) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + secs, "-c:a",
                             "aac", "-b:a", "64k"});
  }
  // At 25 frames a second, a key frame every 25 frames allows a cut at each full second, so three
  // seconds give three segments. List size 0 keeps all of them in the playlist.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                           "yuv420p", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0"});
  // ffmpeg applies options to the next file named, so these have to stand before the output path.
  args.insert(args.end(), extra.begin(), extra.end());
  if (!segments.empty()) args.insert(args.end(), {"-hls_segment_filename", dir + "/" + segments});
  args.push_back(dir + "/index.m3u8");
  return ffmpeg(args);
}

void master(const std::string& dir, const std::string& streams) {
  WriteFile(dir + "/master.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n" + streams);
}

Result<void> make(const std::string& root) {
  const std::string main = root + "/main";
  for (const char* h : {"240", "360", "720"}) {
    const std::string size = std::string(h) == "240"   ? "426x240"
                             : std::string(h) == "360" ? "640x360"
                                                       : "1280x720";
    // The kept rendition's segments span a few sealed records each.
    std::vector<std::string> rate;
    // 1200 kbit/s is about 150 kB for a segment of one second.
    if (std::string(h) == "360") rate = {"-b:v", "1200k", "-maxrate", "1200k", "-bufsize", "600k"};
    if (auto r = rendition(main + "/" + h, size, true, rate, "seg%d.ts"); !r) return r;
  }
  // The renditions stand in the order 720, 240, 360, sorted neither by height nor by bandwidth,
  // and the 240 entry has no average bandwidth or frame rate.
  master(main,
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",URI=\"audio/index.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2000000,AVERAGE-BANDWIDTH=1800000,RESOLUTION=1280x720,"
         "CODECS=\"avc1.42c01f,mp4a.40.2\",FRAME-RATE=25.000,AUDIO=\"aud\"\n"
         "720/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=426x240,CODECS=\"avc1.42c015,mp4a.40.2\"\n"
         "240/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=900000,AVERAGE-BANDWIDTH=800000,RESOLUTION=640x360,"
         "CODECS=\"avc1.42c01e,mp4a.40.2\",FRAME-RATE=25.000\n"
         "360/index.m3u8\n");
  std::filesystem::create_directories(main + "/captions");
  WriteFile(root + "/en.srt", "1\n00:00:00,000 --> 00:00:01,500\nHello\n");
  if (auto r = ffmpeg({"-i", root + "/en.srt", main + "/captions/en.vtt"}); !r) return r;

  // Shared by the three sets below, which hold one rendition each in "v". The path is relative, so
  // it fits any of their folders.
  const std::string one = "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=426x240\nv/index.m3u8\n";
  if (auto r = rendition(root + "/fmp4/v", "426x240", false,
                         {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"},
                         "seg%d.m4s");
      !r) {
    return r;
  }
  master(root + "/fmp4", one);

  const std::string enc = root + "/enc/v";
  // rendition would create this folder too, but the key files must be in it before ffmpeg starts.
  std::filesystem::create_directories(enc);
  WriteFile(enc + "/k.key", Pattern(16, 7));
  // The first line is the key's address as the playlist will give it, the second the path where
  // ffmpeg reads the key. The key has 16 bytes, as AES-128 needs.
  WriteFile(enc + "/ki", "k.key\n" + enc + "/k.key\n");
  if (auto r = rendition(enc, "426x240", false, {"-hls_key_info_file", enc + "/ki"}, "seg%d.ts");
      !r) {
    return r;
  }
  master(root + "/enc", one);

  if (auto r = rendition(root + "/br/v", "426x240", false, {"-hls_flags", "single_file"}, ""); !r) {
    return r;
  }
  master(root + "/br", one);
  return Ok();
}

}  // namespace

Result<int> Run(const std::vector<std::string>& args) {
  return spawn(args, "");
}

Result<std::pair<int, std::string>> Output(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string out = dir / "out";
  auto rc = spawn(args, out);
  if (!rc) return Fail(rc.error());
  // The file is read before the temporary folder goes away at the return.
  return std::make_pair(*rc, ReadFile(out));
}

// A failure is kept as well as a success: later calls get the same error at once and do not run
// ffmpeg again. The lock makes callers on other threads wait for the first build.
Result<HLS> MakeHLS() {
  static std::mutex mu;
  static std::unique_ptr<TempDir> dir;
  static std::optional<Error> failed;
  std::scoped_lock lock(mu);
  if (!dir && !failed) {
    // Held locally until the build succeeds, so a half-made folder is removed on failure and is
    // never handed out.
    auto d = std::make_unique<TempDir>();
    if (auto r = make(d->Path()); !r) {
      failed = r.error();
    } else {
      dir = std::move(d);
    }
  }
  if (failed) return Fail(*failed);
  return HLS{.root = dir->Path()};
}

}  // namespace velkora::testsupport
