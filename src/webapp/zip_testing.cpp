#include "webapp/zip_testing.h"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace velkora::webapp::testing {

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  for (const ZipEntry& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      if (zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
        throw std::runtime_error(zip_strerror(za));
      continue;
    }
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error(zip_strerror(za));
    zip_int32_t method = e.method >= 0 ? e.method : e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(i), method, 0) != 0)
      throw std::runtime_error(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
  std::string bytes;
  if (zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    bytes.resize(static_cast<std::size_t>(size));
    zip_int64_t got = zip_source_read(out, bytes.data(), bytes.size());
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    zip_source_close(out);
  }
  zip_source_free(out);
  return bytes;
}

}  // namespace velkora::webapp::testing
